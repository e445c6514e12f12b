/*
 * Walks the list that getifaddrs allocates and collects its IPv4 and IPv6 addresses, noting
 * whether a netmask came with each; entries of other families are passed over.
 */
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "common/interfaces.h"

namespace pf {

std::vector<InterfaceAddress> interfaceAddresses() {
  namespace ip = boost::asio::ip;
  std::vector<InterfaceAddress> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, ::freeifaddrs);
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface may be listed without an address, and the family below is read through this
    // pointer.
    if (it->ifa_addr == nullptr) continue;
    const bool netmask = it->ifa_netmask != nullptr;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      ip::address_v4::bytes_type bytes;
      // Both sides hold the address in network byte order, so the bytes are copied without
      // swapping.
      std::memcpy(bytes.data(), &v4->sin_addr, bytes.size());
      found.push_back({ip::address_v4(bytes), netmask});
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
      found.push_back({ip::address_v6(bytes, v6->sin6_scope_id), netmask});
    }
  }
  return found;
}

}  // namespace pf
