#pragma once
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/time_text.h"
#include "logging/console.h"
#include "forward/task_traffic.h"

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
// for rotation, and reports the verdict for display.
// The loop is one coroutine on `io`; it never blocks the loop's thread.
class HealthChecker : public std::enable_shared_from_this<HealthChecker> {
 public:
  // An interval of zero or less means the default of 10 s.
  HealthChecker(ProbeSubject subject, Duration interval, boost::asio::io_context& io, Console& console);
  HealthChecker(const HealthChecker&) = delete;
  HealthChecker& operator=(const HealthChecker&) = delete;

  // Starts the loop; the first pass comes one interval later. Only the first call counts,
  // and a checker stopped before it was started never starts.
  void Start();
  // Ends the loop once a pass in progress is over. Idempotent; callable from any thread.
  void Stop();

  // One pass over the task's targets, in list order, one after another.
  boost::asio::awaitable<void> check();

  // True from Start until the loop has ended.
  bool running() const { return running_.load(); }

  Duration interval() const { return interval_; }

  static constexpr Duration kDefaultInterval = std::chrono::seconds(10);
  static constexpr Duration kProbeTimeout = std::chrono::seconds(3);

 private:
  static boost::asio::awaitable<void> runLoop(std::shared_ptr<HealthChecker> self);

  const ProbeSubject subject_;
  Duration interval_;
  Console& console_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::steady_timer timer_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> running_{false};
};

}  // namespace pf
