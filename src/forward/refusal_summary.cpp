#include "forward/refusal_summary.h"

namespace pf {

RefusalSummary::Noted RefusalSummary::note(std::string client, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Noted noted;
  if (!armed_ && (!lastLine_ || now - *lastLine_ >= kInterval)) {
    lastLine_ = now;
    noted.now = Line{pending_ + 1, std::move(client)};
    pending_ = 0;
    return noted;
  }
  ++pending_;
  last_ = std::move(client);
  if (!armed_) {
    armed_ = true;
    noted.flushAfter = *lastLine_ + kInterval - now;
  }
  return noted;
}

std::optional<RefusalSummary::Line> RefusalSummary::flush(Clock::time_point now) {
  std::lock_guard lock(mu_);
  armed_ = false;
  if (pending_ == 0) return std::nullopt;
  lastLine_ = now;
  Line line{pending_, std::move(last_)};
  pending_ = 0;
  last_.clear();
  return line;
}

}  // namespace pf
