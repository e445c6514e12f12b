#include "tasks/activity_log.h"

#include <fmt/format.h>

#include <algorithm>

namespace pf {

ActivityLog::ActivityLog(Console& console, std::function<SysTime()> clock, std::int64_t maxLines,
                         LiveEvents& events)
    : console_(console),
      clock_(std::move(clock)),
      maxLines_(static_cast<std::size_t>(std::max<std::int64_t>(maxLines, 0))),
      events_(events) {}

void ActivityLog::addLog(std::string_view message) {
  std::lock_guard lock(linesMu_);
  std::string line = fmt::format("[{}] {}", formatClock(clock_()), message);
  lines_.push_back(line);
  while (lines_.size() > maxLines_) lines_.pop_front();
  // Printed and offered under the lock, so the console and the events show the lines in the
  // order of the list.
  console_.out(line);
  events_.notifyEvent("log", nullptr, std::move(line));
}

std::vector<std::string> ActivityLog::copyLogs() const {
  std::lock_guard lock(linesMu_);
  return {lines_.begin(), lines_.end()};
}

}  // namespace pf
