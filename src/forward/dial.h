#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/failure.h"
#include "common/time_text.h"

namespace pf {

// "host:port" split the way dialling expects: the last colon separates the port,
// an IPv6 literal stands in square brackets. nullopt when malformed.
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> splitHostPort(std::string_view address);

// An IP literal (an empty host is the unspecified address) with a numeric port needs no look-up.
// The port is as written, so that one above 65535 can be refused ("invalid port"); nullopt when
// the host or the port is a name.
struct LiteralAddress {
  boost::asio::ip::address ip;
  unsigned long port = 0;
};
std::optional<LiteralAddress> literalAddress(const HostPort& hp);

// A connection or the failure's text ("dial tcp 127.0.0.1:1: connect: connection refused").
template <typename Socket>
struct DialResult {
  std::optional<Socket> socket;
  Failure error;
  explicit operator bool() const { return socket.has_value(); }
};
using TcpDial = DialResult<boost::asio::ip::tcp::socket>;
using UdpDial = DialResult<boost::asio::ip::udp::socket>;

// Connects to `address` (host names resolved at each dial) within `timeout`. An address that
// reaches the listener on `ownPort` of this machine is refused (see reachesOwnListener).
boost::asio::awaitable<TcpDial> dialTcp(boost::asio::any_io_executor executor, std::string address,
                                        Duration timeout, std::uint16_t ownPort = 0);
// A UDP socket connected to `address`.
boost::asio::awaitable<UdpDial> dialUdp(boost::asio::any_io_executor executor, std::string address,
                                        Duration timeout, std::uint16_t ownPort = 0);

}  // namespace pf
