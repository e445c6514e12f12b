#pragma once
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>

namespace pf {

// The transport a PROXY protocol v2 header names.
enum class ProxyTransport : std::uint8_t { Stream = 1, Datagram = 2 };

// An IP address and a port as a PROXY header names them.
struct ProxyEndpoint {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
};

// The binary PROXY protocol v2 header (command PROXY) that tells a target who the client is:
// source is the client, destination the address the client reached. IPv4 clients held in IPv6
// form go as IPv4, and the destination takes the source's family. Empty when the two cannot be
// put in one family (an IPv4 client reaching a true IPv6 address).
std::string buildProxyV2Header(ProxyTransport transport, const ProxyEndpoint& source,
                               const ProxyEndpoint& destination);

// The longest header buildProxyV2Header makes (IPv6): 16 bytes of preamble and 36 of addresses.
inline constexpr std::size_t kProxyV2MaxHeader = 52;

}  // namespace pf
