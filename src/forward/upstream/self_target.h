#pragma once
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace pf {

// Whether a connection to `address`:`port` would reach this task's own listener on `ownPort`:
// the same port at an address of this machine (loopback, the wildcard, or an address of a local
// interface, read again at most once a second). Such a task would relay every client to
// itself, each relay opening another, until descriptors run out. `ownPort` 0: none. Costs
// nothing for another port, so every dial asks it of the address it is about to connect to.
bool reachesOwnListener(const boost::asio::ip::address& address, std::uint16_t port, std::uint16_t ownPort);

// The failure text of a dial refused for that reason.
inline constexpr const char* kErrOwnListener = "target is the task's own listener";

// Whether dialling `target` ("host:port") would reach the own listener on `listenPort`: the
// target read as the dial reads it, a host name resolved. A host that does not resolve is not
// refused here; the dial reports it. May block on the resolver: never call it on a relay's worker.
bool targetIsOwnListener(const std::string& target, std::uint16_t listenPort);

// The first of `targets` that is the task's own listener, or "" when none is.
std::string findOwnListenerTarget(const std::vector<std::string>& targets, std::uint16_t listenPort);

}  // namespace pf
