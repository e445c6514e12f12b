#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/time_text.h"
#include "logging/console.h"
#include "tasks/live_events.h"

namespace pf {

// The activity log: each line stamped with the time of day, the newest ones kept, every one
// printed and offered as a "log" event.
class ActivityLog {
 public:
  // Keeps `maxLines` lines at the most; none when it is 0 or less.
  ActivityLog(Console& console, std::function<SysTime()> clock, std::int64_t maxLines, LiveEvents& events);

  void addLog(std::string_view message);
  std::vector<std::string> copyLogs() const;

 private:
  Console& console_;
  const std::function<SysTime()> clock_;
  const std::size_t maxLines_;
  LiveEvents& events_;
  std::deque<std::string> lines_;
  mutable std::mutex linesMu_;
};

}  // namespace pf
