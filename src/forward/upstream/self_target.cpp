#include "forward/upstream/self_target.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "common/interfaces.h"
#include "forward/upstream/dial.h"
#include "forward/upstream/name_lookups.h"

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

// The interfaces' addresses, read again once the copy in hand is a second old: an address
// that an interface gains meanwhile must not open a loop for long, and a dial to the task's
// own port elsewhere must not read the system's list every time.
std::shared_ptr<const std::vector<ip::address>> localAddresses() {
  using Clock = std::chrono::steady_clock;
  static std::mutex mu;
  static std::shared_ptr<const std::vector<ip::address>> addresses;
  static Clock::time_point readAt;
  std::lock_guard lock(mu);
  const auto now = Clock::now();
  if (!addresses || now - readAt >= std::chrono::seconds(1)) {
    auto fresh = std::make_shared<std::vector<ip::address>>();
    for (const InterfaceAddress& entry : interfaceAddresses()) fresh->push_back(unmapped(entry.address));
    addresses = std::move(fresh);
    readAt = now;
  }
  return addresses;
}

bool onLocalInterface(const ip::address& address) {
  for (const ip::address& local : *localAddresses()) {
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

bool reachesOwnListener(const ip::address& address, std::uint16_t port, std::uint16_t ownPort) {
  if (ownPort == 0 || port != ownPort) return false;
  const ip::address plain = unmapped(address);
  return alwaysLocal(plain) || onLocalInterface(plain);
}

bool targetIsOwnListener(const std::string& target, std::uint16_t listenPort) {
  auto hp = splitHostPort(target);
  if (!hp) return false;
  if (auto literal = literalAddress(*hp)) {
    return literal->port <= 65535 &&
           reachesOwnListener(literal->ip, static_cast<std::uint16_t>(literal->port), listenPort);
  }
  // The dials' own look-up, so that the name is read as they will read it.
  auto answered = std::make_shared<std::promise<LookupAnswer>>();
  auto answer = answered->get_future();
  NameLookups::process().lookup(hp->host, hp->port, [answered](const LookupAnswer& a) { answered->set_value(a); });
  const LookupAnswer found = answer.get();
  for (const auto& address : found.addresses) {
    if (reachesOwnListener(address, found.port, listenPort)) return true;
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
