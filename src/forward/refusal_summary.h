#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace pf {

// Refusals of one kind in one task, summed up for a log line at most once a second: the first
// refusal after a quiet second is written at once, the ones within the next second are counted
// and written together by a flush that the first of them asks its caller to arm.
class RefusalSummary {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::seconds(1);

  struct Line {
    std::uint64_t count = 0;
    std::string last;  // the last refused client
  };
  struct Noted {
    std::optional<Line> now;                  // to be written at once
    std::optional<Clock::duration> flushAfter;  // arm one flush after this long
  };
  Noted note(std::string client, Clock::time_point now);
  // The armed flush is due: the line of the refusals kept since the last one, if any.
  std::optional<Line> flush(Clock::time_point now);

 private:
  std::mutex mu_;
  std::optional<Clock::time_point> lastLine_;
  std::uint64_t pending_ = 0;
  std::string last_;
  bool armed_ = false;
};

}  // namespace pf
