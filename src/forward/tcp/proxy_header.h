#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace pf {

// The PROXY protocol v1 line that tells a target who the client is, for example
// "PROXY TCP4 10.0.0.2 10.0.0.1 40000 9000\r\n": source is the client, destination the
// address the client connected to. Empty when an endpoint holds no IPv4 or IPv6 address.
std::string buildProxyV1Header(const boost::asio::ip::tcp::endpoint& source,
                               const boost::asio::ip::tcp::endpoint& destination);

}  // namespace pf
