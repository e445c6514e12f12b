#include "forward/proxy/throttled_count.h"

namespace pf {

std::optional<std::uint64_t> ThrottledCount::note(Clock::time_point now) {
  pending_.fetch_add(1, std::memory_order_relaxed);
  const Clock::rep at = now.time_since_epoch().count();
  Clock::rep last = lastLine_.load(std::memory_order_relaxed);
  const Clock::rep second = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  // The worker that wins the exchange writes the line; the others only counted.
  if (last > at - second || !lastLine_.compare_exchange_strong(last, at, std::memory_order_relaxed)) {
    return std::nullopt;
  }
  return pending_.exchange(0, std::memory_order_relaxed);
}

}  // namespace pf
