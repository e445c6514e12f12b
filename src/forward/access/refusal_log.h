#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace pf {

// Holds a task's access refusals back to one log line a second: the first refusal after a
// quiet second is told at once; the ones after it wait for the flush at the second's end, which
// tells their count and the last address, so that a burst's tail is never lost. Thread-safe.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kSpacing = std::chrono::seconds(1);

  struct Line {
    std::uint64_t count = 0;
    std::string lastAddress;
  };
  struct Noted {
    std::optional<Line> line;                  // to log now
    std::optional<Clock::time_point> flushAt;  // when to call flush(); set once per held line
  };
  Noted note(std::string address, Clock::time_point now);
  // What was held since the last line, if anything; called at the time note() gave.
  std::optional<Line> flush(Clock::time_point now);

 private:
  std::mutex mu_;
  std::uint64_t held_ = 0;
  std::string lastAddress_;
  std::optional<Clock::time_point> lastLine_;
  bool flushArmed_ = false;
};

}  // namespace pf
