#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/time_text.h"
#include "forward/health/probe_io.h"
#include "forward/task_traffic.h"
#include "logging/console.h"

namespace pf {

// What a checker probes and whom it tells.
struct ProbeSubject {
  std::string name;
  std::vector<std::string> targets;
  // Where the marks go and where the counters of the summary line come from.
  std::shared_ptr<TaskTraffic> traffic;
  // Takes each pass's verdict; answers whether the task still runs.
  std::function<bool(const char* health)> report;
};

// Probes a running task's targets over TCP at a fixed interval, marks each up or down
// for rotation, and reports the verdict for display. It runs wholly on its ProbeIo (one
// worker's loop) and never blocks it.
class HealthChecker : public std::enable_shared_from_this<HealthChecker> {
 public:
  // An interval of zero or less means the default of 10 s.
  HealthChecker(ProbeSubject subject, Duration interval, std::unique_ptr<ProbeIo> io, Console& console);
  HealthChecker(const HealthChecker&) = delete;
  HealthChecker& operator=(const HealthChecker&) = delete;

  // Starts the loop; the first pass comes one interval later. Only the first call counts,
  // and a checker stopped before it was started never starts.
  void Start();
  // Ends the loop once a pass in progress is over. Idempotent; callable from any thread.
  void Stop();

  // One pass over the task's targets, in list order, one after another; `done` runs where
  // the checker runs once the pass is over. Callable from any thread.
  void checkNow(std::function<void()> done);

  // True from Start until the loop has ended.
  bool running() const { return running_.load(); }

  Duration interval() const { return interval_; }

  static constexpr Duration kDefaultInterval = std::chrono::seconds(10);
  static constexpr Duration kProbeTimeout = std::chrono::seconds(3);

 private:
  struct Pass;
  void waitForTick();
  void probeNext(std::shared_ptr<Pass> pass);
  void summarise(const Pass& pass);
  void ended();

  const ProbeSubject subject_;
  Duration interval_;
  Console& console_;
  const std::unique_ptr<ProbeIo> io_;
  std::chrono::steady_clock::time_point nextTick_;
  bool passRunning_ = false;  // only where the checker runs
  std::atomic<bool> started_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> running_{false};
};

}  // namespace pf
