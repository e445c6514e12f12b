#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/time_text.h"
#include "forward/upstream/target_rotation.h"

namespace pf {

class RateLimiter;
class TaskRuntime;

// Everything one run of a task needs to know, copied from the task and the settings when it
// starts; a task is edited only while stopped, so none of it changes during the run.
struct RunConfig {
  std::string name;
  std::string listenPort;
  std::string firstTarget;           // shown in the console lines
  std::vector<std::string> targets;  // the targets rotation dials, in order
  std::int32_t maxConns = 0;         // 0 or less: no limit of its own
  bool proxyProtocol = false;
  RotationPolicy tcpPolicy;
  RotationPolicy udpPolicy;
  // The task's balance policy, which an edit changes live, and the run's open connections per
  // target; the policies above point at them.
  std::shared_ptr<const TaskBalance> balance;
  std::shared_ptr<TargetLoads> targetLoads;
  Duration tcpReadTimeout{};
  Duration udpReadTimeout{};
  std::size_t tcpBuffer = 0;
  // Shared with other runs when it is the process's limiter or the task's earlier one.
  std::shared_ptr<RateLimiter> rateLimiter;
  // A pool of ready upstream connections to the lone target; 0: none.
  std::size_t poolSize = 0;
  Duration poolDialTimeout{};
  // Probes of the targets at this interval; zero: no probes.
  Duration healthInterval{};
};

// How a run tells its owner what happened. Called from the workers' threads; each may be
// empty. The owner must outlive the run's last callback.
struct RunReports {
  // One line for the activity log.
  std::function<void(std::string_view line)> log;
  // The last forwarder loop of one side (TCP or UDP) ended, by itself or by the stop.
  std::function<void(const TaskRuntime& run)> sideEnded;
  // A probe pass's verdict ("healthy", "degraded", "unhealthy"); answers whether the task
  // still runs, which decides whether the pass's summary line is printed.
  std::function<bool(const char* health)> health;
};

}  // namespace pf
