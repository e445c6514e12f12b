#include "forward/access/refusal_log.h"

namespace pf {

RefusalLog::Noted RefusalLog::note(std::string address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  ++held_;
  lastAddress_ = std::move(address);
  Noted noted;
  if (flushArmed_) return noted;
  if (!lastLine_ || now - *lastLine_ >= kSpacing) {
    noted.line = Line{held_, lastAddress_};
    held_ = 0;
    lastLine_ = now;
  } else {
    flushArmed_ = true;
    noted.flushAt = *lastLine_ + kSpacing;
  }
  return noted;
}

std::optional<RefusalLog::Line> RefusalLog::flush(Clock::time_point now) {
  std::lock_guard lock(mu_);
  flushArmed_ = false;
  if (held_ == 0) return std::nullopt;
  Line line{held_, lastAddress_};
  held_ = 0;
  lastLine_ = now;
  return line;
}

}  // namespace pf
