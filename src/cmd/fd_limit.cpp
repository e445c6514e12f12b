#include "cmd/fd_limit.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <limits>

namespace pf {

std::optional<std::uint64_t> raiseOpenFileLimit() {
#ifdef _WIN32
  // Windows sets no per-process limit on sockets.
  return std::nullopt;
#else
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // An unlimited hard limit is above what the kernel grants (nr_open): keep the soft one then.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
#endif
}

std::uint64_t listenerDescriptors(std::uint64_t openFileLimit, std::uint64_t reserve) {
  return openFileLimit > reserve ? (openFileLimit - reserve) / 2 : 0;
}

DescriptorBudget descriptorBudget(std::uint64_t openFileLimit, std::uint64_t reserve, std::int64_t configured) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t spare = openFileLimit > reserve ? openFileLimit - reserve : 0;
  const std::uint64_t pipeShare = std::min(kMaxPipes, spare / 16);
  const std::uint64_t relays = (spare - 2 * pipeShare) / 2;
  const auto allowed = static_cast<std::int64_t>(std::clamp<std::uint64_t>(relays, 1, kMax));
  DescriptorBudget budget;
  if (configured >= 1 && configured < allowed) {
    budget.connections = configured;
    // Fewer relays leave their descriptors to more pipes.
    const std::uint64_t sockets = 2 * static_cast<std::uint64_t>(configured);
    budget.pipes = std::min(kMaxPipes, (spare - std::min(spare, sockets)) / 2);
  } else {
    budget.connections = allowed;
    budget.pipes = pipeShare;
  }
  return budget;
}

}  // namespace pf
