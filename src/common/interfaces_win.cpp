/*
 * Fetches the adapter list from Windows into a buffer that is enlarged on demand, then flattens
 * the unicast addresses of all adapters into one vector of IPv4 and IPv6 entries.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <memory>

#include "common/interfaces.h"

namespace pf {

std::vector<InterfaceAddress> interfaceAddresses() {
  namespace ip = boost::asio::ip;
  std::vector<InterfaceAddress> found;
  ULONG size = 16 * 1024;
  std::unique_ptr<unsigned char[]> buffer;
  // Starting with the overflow code is what lets the loop make its first attempt.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the call that sizes it and the one that fills it.
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.reset(new unsigned char[size]);
    // On overflow the call stores the size it needs in `size`, so the next attempt allocates that
    // much. After a third overflow the code stays in `rc` and the result is empty.
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
  }
  if (rc != NO_ERROR) return found;
  // The adapters and their addresses are linked structures inside `buffer`, which must therefore
  // outlive both loops.
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()); adapter != nullptr;
       adapter = adapter->Next) {
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (address == nullptr) continue;
      // Every unicast address Windows lists has its prefix length, the netmask's counterpart.
      if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &v4->sin_addr, bytes.size());
        found.push_back({ip::address_v4(bytes), true});
      } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
        found.push_back({ip::address_v6(bytes, v6->sin6_scope_id), true});
      }
    }
  }
  return found;
}

}  // namespace pf
