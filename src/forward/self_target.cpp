#include "forward/self_target.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "forward/dial.h"

namespace pf {

namespace {

std::uint16_t portOf(const sockaddr* address) {
  if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  if (address->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  return 0;
}

// The IPv4 address inside an IPv4 or IPv4-mapped IPv6 address, in host order.
bool ipv4Of(const sockaddr* address, std::uint32_t& out) {
  if (address->sa_family == AF_INET) {
    out = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    return true;
  }
  if (address->sa_family != AF_INET6) return false;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  if (!IN6_IS_ADDR_V4MAPPED(&a)) return false;
  std::memcpy(&out, a.s6_addr + 12, 4);
  out = ntohl(out);
  return true;
}

bool sameAddress(const sockaddr* a, const sockaddr* b) {
  std::uint32_t a4 = 0;
  std::uint32_t b4 = 0;
  const bool aIs4 = ipv4Of(a, a4);
  const bool bIs4 = ipv4Of(b, b4);
  if (aIs4 || bIs4) return aIs4 && bIs4 && a4 == b4;
  if (a->sa_family != AF_INET6 || b->sa_family != AF_INET6) return false;
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
}

// Loopback and the wildcard reach every listener bound to all addresses, as ours are.
bool alwaysLocal(const sockaddr* address) {
  std::uint32_t v4 = 0;
  if (ipv4Of(address, v4)) return (v4 >> 24) == 127 || v4 == 0;
  if (address->sa_family != AF_INET6) return false;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a);
}

bool onLocalInterface(const sockaddr* address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (i->ifa_addr && sameAddress(i->ifa_addr, address)) found = true;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

bool targetIsOwnListener(const std::string& target, std::uint16_t listenPort) {
  auto hp = splitHostPort(target);
  if (!hp || hp->port.empty()) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // An empty host dials this machine.
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  if (::getaddrinfo(host, hp->port.c_str(), &hints, &found) != 0) return false;
  bool own = false;
  for (addrinfo* a = found; a && !own; a = a->ai_next) {
    if (portOf(a->ai_addr) != listenPort) continue;
    own = alwaysLocal(a->ai_addr) || onLocalInterface(a->ai_addr);
  }
  ::freeaddrinfo(found);
  return own;
}

std::string findOwnListenerTarget(const std::vector<std::string>& targets, std::uint16_t listenPort) {
  for (const auto& target : targets) {
    if (targetIsOwnListener(target, listenPort)) return target;
  }
  return {};
}

}  // namespace pf
