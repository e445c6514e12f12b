#pragma once
#include <atomic>
#include <chrono>
#include <functional>

#include "common/time_text.h"

namespace pf::test {

// A clock the test moves by hand, starting at 2026-01-02 03:04:05 UTC.
class ManualClock {
 public:
  SysTime now() const { return base() + Duration(offset_.load()); }
  void set(Duration sinceBase) { offset_.store(sinceBase.count()); }
  std::function<SysTime()> function() {
    return [this] { return now(); };
  }
  static SysTime base() {
    using namespace std::chrono;
    return sys_days{year{2026} / 1 / 2} + hours(3) + minutes(4) + seconds(5);
  }

 private:
  std::atomic<Duration::rep> offset_{0};
};

}  // namespace pf::test
