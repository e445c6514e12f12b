/*
 * Decides per address whether a login attempt may go on, with the windows of every address in one
 * map under one mutex. The admit method drops an ended window, then opens a new one or charges the
 * present one; succeeded forgets the address. The helpers ended and makeRoom take no lock
 * themselves, so they run only while admit holds it.
 */
#include "api/login_throttle.h"

#include <algorithm>

namespace pf {

LoginThrottle::LoginThrottle(Limits limits) : limits_(limits) {}

bool LoginThrottle::ended(const Window& window, SysTime now) const {
  // A clock set back must not stretch a lock-out by the size of the step.
  return now < window.opened || now - window.opened >= limits_.window;
}

void LoginThrottle::makeRoom(SysTime now) {
  if (windows_.size() < limits_.maxAddresses) return;
  std::erase_if(windows_, [&](const auto& entry) { return ended(entry.second, now); });
  // The emptiness test ends the loop when maxAddresses is 0, where the size test alone would stay
  // true.
  while (!windows_.empty() && windows_.size() >= limits_.maxAddresses) {
    auto oldest = std::min_element(windows_.begin(), windows_.end(), [](const auto& a, const auto& b) {
      return a.second.opened < b.second.opened;
    });
    windows_.erase(oldest);
  }
}

bool LoginThrottle::admit(const std::string& address, SysTime now) {
  std::lock_guard lock(windowsMu_);
  auto it = windows_.find(address);
  if (it != windows_.end() && ended(it->second, now)) {
    windows_.erase(it);
    it = windows_.end();
  }
  if (it == windows_.end()) {
    makeRoom(now);
    windows_.emplace(address, Window{now, 1});
    return true;
  }
  // With maxFailures 5, the opening attempt stores 1, four more raise it to 5 and the sixth is
  // refused; a refusal neither counts nor prolongs the window.
  if (it->second.failures >= limits_.maxFailures) return false;
  ++it->second.failures;
  return true;
}

void LoginThrottle::succeeded(const std::string& address) {
  std::lock_guard lock(windowsMu_);
  windows_.erase(address);
}

std::size_t LoginThrottle::addressCount() const {
  std::lock_guard lock(windowsMu_);
  return windows_.size();
}

void LoginThrottle::clear() {
  std::lock_guard lock(windowsMu_);
  windows_.clear();
}

LoginThrottle& loginThrottle() {
  static LoginThrottle throttle;
  return throttle;
}

}  // namespace pf
