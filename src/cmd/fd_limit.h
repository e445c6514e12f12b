#pragma once
#include <cstdint>
#include <optional>

namespace pf {

// Every relay holds two descriptors (client and upstream; a UDP session holds one), so the
// process-wide connection limit must leave the relays enough of them to reach it: otherwise
// accepts start failing for the panel and every task before the limit refuses anything.

// Descriptors kept aside for everything but the relays besides the panel's own connections:
// standard streams, the event loops' polling and wake-up descriptors, the panel's and the
// tasks' listeners, a task-file save, the address look-ups and health probes.
inline constexpr std::uint64_t kFixedDescriptors = 128;

// The soft open-file limit, raised to the hard one where the system allows;
// nullopt when the process has no limit.
std::optional<std::uint64_t> raiseOpenFileLimit();

// Bulk relays splice through pipes of two descriptors each: they get an eighth of the
// descriptors beyond the reserve (a sixteenth as pipes, at most this many), so that relays at
// the limit with their pipes never take what the panel and the probes are kept. A pipe is held
// only while data is in flight, and a relay without one copies through a buffer, so the share
// is small: the rest carries relays, two descriptors each.
inline constexpr std::uint64_t kMaxPipes = 4096;

// How the descriptors beyond `reserve` are shared out.
struct DescriptorBudget {
  // The connection limit in force: the configured one (below 1: unlimited) unless the
  // descriptors allow fewer relays, then what they allow, but at least 1, since 0 would read
  // as unlimited.
  std::int64_t connections = 0;
  // Pipes the relays may hold at once; a relay without one copies through a buffer instead.
  std::uint64_t pipes = 0;
};
DescriptorBudget descriptorBudget(std::uint64_t openFileLimit, std::uint64_t reserve, std::int64_t configured);

// The running tasks' listeners may hold half of the descriptors beyond `reserve`, so that
// however many tasks run, at least half stays with the relays.
std::uint64_t listenerDescriptors(std::uint64_t openFileLimit, std::uint64_t reserve);

}  // namespace pf
