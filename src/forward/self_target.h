#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace pf {

// Whether dialling `target` ("host:port") would reach this host's own listener on
// `listenPort`: the port is the same and the host resolves to an address of this machine
// (loopback, the wildcard, an empty host, or an address of a local interface). Such a task
// would relay every client to itself, each relay opening another, until descriptors run
// out. A host that does not resolve is not refused here; the dial reports it.
// May block on the resolver: never call it on a relay's worker.
bool targetIsOwnListener(const std::string& target, std::uint16_t listenPort);

// The first of `targets` that is the task's own listener, or "" when none is.
std::string findOwnListenerTarget(const std::vector<std::string>& targets, std::uint16_t listenPort);

}  // namespace pf
