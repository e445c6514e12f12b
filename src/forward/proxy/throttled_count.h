#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace pf {

// Events that are logged with their count at most once a second, never once each; safe from
// every worker at once.
class ThrottledCount {
 public:
  using Clock = std::chrono::steady_clock;
  // Counts one event; answers how many came since the last line when a line is due now.
  std::optional<std::uint64_t> note(Clock::time_point now = Clock::now());

 private:
  std::atomic<std::uint64_t> pending_{0};
  std::atomic<Clock::rep> lastLine_{Clock::time_point::min().time_since_epoch().count()};
};

}  // namespace pf
