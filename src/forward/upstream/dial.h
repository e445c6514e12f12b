#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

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

// The texts a dial fails with, alike on every carrier: "dial <network> <address>: <why>".
namespace dialWhy {
inline constexpr const char* kMissingPort = "missing port in address";
inline constexpr const char* kInvalidPort = "invalid port";
inline constexpr const char* kTimeout = "i/o timeout";
// The dial's owner closed it (a stop).
inline constexpr const char* kClosed = "use of closed network connection";
// "lookup <host>: <error>", or "lookup <host>: no such host" when the answer held no address.
std::string lookupFailed(const std::string& host, const boost::system::error_code& ec);
std::string connectFailed(const boost::system::error_code& ec);
}  // namespace dialWhy
std::string dialFailure(std::string_view network, std::string_view address, std::string_view why);

// Where a dial of one address stands before any connect: the endpoints to try (an IP literal
// needs no look-up), the host and port still to look up, or why it cannot be dialled.
struct DialPlan {
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  std::optional<HostPort> lookup;
  Failure why;
};
DialPlan planDial(std::string_view address);
// The plan once the look-up of `host` answered: its addresses at the answer's port, or why none.
DialPlan planFromAnswer(const std::string& host, const boost::system::error_code& ec,
                        const std::vector<boost::asio::ip::address>& addresses, unsigned short port);
// Whether any of `endpoints` reaches the task's own listener on `ownPort` (see reachesOwnListener):
// such a dial is refused with kErrOwnListener before it connects anywhere.
bool anyReachesOwnListener(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints, std::uint16_t ownPort);

// A connection or the failure's text ("dial tcp 127.0.0.1:1: connect: connection refused").
template <typename Socket>
struct DialResult {
  std::optional<Socket> socket;
  Failure error;
  explicit operator bool() const { return socket.has_value(); }
};
using TcpDial = DialResult<boost::asio::ip::tcp::socket>;
using UdpDial = DialResult<boost::asio::ip::udp::socket>;
template <typename Result>
constexpr const char* dialNetwork() {
  return std::is_same_v<Result, TcpDial> ? "tcp" : "udp";
}

// Connects to `address` (host names resolved at each dial) within `timeout`. An address that
// reaches the listener on `ownPort` of this machine is refused (see reachesOwnListener).
boost::asio::awaitable<TcpDial> dialTcp(boost::asio::any_io_executor executor, std::string address,
                                        Duration timeout, std::uint16_t ownPort = 0);
// A UDP socket connected to `address`.
boost::asio::awaitable<UdpDial> dialUdp(boost::asio::any_io_executor executor, std::string address,
                                        Duration timeout, std::uint16_t ownPort = 0);

}  // namespace pf
