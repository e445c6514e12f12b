#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/time_text.h"
#include "forward/proxy/proxy_mode.h"
#include "forward/upstream/target_rotation.h"

namespace pf {

class ClientCap;
class RateLimiter;
class TaskAccess;
class TaskRuntime;

// Everything one run of a task needs to know, copied from the task and the settings when it
// starts. None of the copies changes during the run; what an edit changes live (the rate, the
// per-client cap, the access lists, the PROXY choice) sits in the shared objects the run points to.
struct RunConfig {
  std::string name;
  std::string listenPort;
  std::string firstTarget;           // shown in the console lines
  std::vector<std::string> targets;  // the targets rotation dials, in order
  std::int32_t maxConns = 0;         // 0 or less: no limit of its own
  bool proxyProtocol = false;  // PORT_FWD_PROXY_PROTOCOL: v1 for tasks that leave it to it
  // The task's own PROXY choice, which an edit changes during the run; empty: it follows the above.
  std::shared_ptr<const ProxySetting> proxySetting;
  RotationPolicy tcpPolicy;
  RotationPolicy udpPolicy;
  // The task's balance policy, which an edit changes live, and the run's open connections per
  // target; the policies above point at them.
  std::shared_ptr<const TaskBalance> balance;
  std::shared_ptr<TargetLoads> targetLoads;
  Duration tcpReadTimeout{};
  Duration udpReadTimeout{};
  std::size_t tcpBuffer = 0;
  // The run's own limiter: the task's rate, or at 0 the process's limiter (or none) behind it.
  // An edit sets a new rate on it while the run goes on.
  std::shared_ptr<RateLimiter> rateLimiter;
  // A pool of ready upstream connections to the lone target; 0: none.
  std::size_t poolSize = 0;
  Duration poolDialTimeout{};
  // Probes of the targets at this interval; zero: no probes.
  Duration healthInterval{};
  // The task's cap on one client address's connections and sessions, shared with the task so
  // that an edit of it reaches the run; empty or 0: no cap.
  std::shared_ptr<ClientCap> clientCap;
  // The task's access list, which an edit changes while the run goes on; null: none.
  std::shared_ptr<TaskAccess> access;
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
