#include "forward/dial_times.h"

#include <algorithm>

namespace pf {

void DialTimes::observe(std::chrono::steady_clock::duration took) {
  const std::int64_t micros = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(took).count(), 0);
  const auto bucket =
      std::lower_bound(kBoundsMicros.begin(), kBoundsMicros.end(), micros) - kBoundsMicros.begin();
  counts[static_cast<std::size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
  sumMicros.fetch_add(static_cast<std::uint64_t>(micros), std::memory_order_relaxed);
}

}  // namespace pf
