#include "forward/self_target.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/interfaces.h"
#include "forward/dial.h"

namespace pf {

namespace {

namespace ip = boost::asio::ip;

// An IPv4-mapped IPv6 address as the IPv4 address it carries.
ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

// Loopback and the wildcard reach every listener bound to all addresses, as ours are.
bool alwaysLocal(const ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback() || address.is_unspecified();
  return address.is_loopback() || address.is_unspecified();
}

bool onLocalInterface(const ip::address& address) {
  for (const InterfaceAddress& entry : interfaceAddresses()) {
    ip::address local = unmapped(entry.address);
    // Scope ids do not make two addresses different machines.
    if (local.is_v6() && address.is_v6()) {
      if (local.to_v6().to_bytes() == address.to_v6().to_bytes()) return true;
    } else if (local == address) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool targetIsOwnListener(const std::string& target, std::uint16_t listenPort) {
  auto hp = splitHostPort(target);
  if (!hp || hp->port.empty()) return false;
  boost::asio::io_context io;
  ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  // An empty host dials this machine.
  auto results = resolver.resolve(hp->host.empty() ? std::string("localhost") : hp->host, hp->port, ec);
  if (ec) return false;
  for (const auto& entry : results) {
    if (entry.endpoint().port() != listenPort) continue;
    ip::address address = unmapped(entry.endpoint().address());
    if (alwaysLocal(address) || onLocalInterface(address)) return true;
  }
  return false;
}

std::string findOwnListenerTarget(const std::vector<std::string>& targets, std::uint16_t listenPort) {
  for (const auto& target : targets) {
    if (targetIsOwnListener(target, listenPort)) return target;
  }
  return {};
}

}  // namespace pf
