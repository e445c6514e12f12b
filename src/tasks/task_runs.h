#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/time_text.h"
#include "forward/slots.h"
#include "logging/console.h"
#include "settings/settings.h"
#include "tasks/activity_log.h"
#include "tasks/forward_task.h"
#include "tasks/listener_budget.h"
#include "tasks/live_events.h"
#include "tasks/quota/task_limits.h"
#include "tasks/task_outcome.h"
#include "tasks/task_registry.h"
#include "tasks/traffic/traffic_history.h"

namespace pf {

class RateLimiter;
class TaskRuntime;
class Workers;

// Each task's life: start, stop and stop-all. A run is built from a plain configuration; what
// it reports comes back to its task through callbacks. No lock of its own: the registry holds a
// task for a start, and the task guards its own fields.
class TaskRuns {
 public:
  // Without `workers` no task can start. The running tasks' listeners hold at most
  // `listenerDescriptors` descriptors together (nullopt: no bound).
  TaskRuns(const Settings& settings, Workers* workers, Console& console, GlobalConnections& connections,
           std::function<SysTime()> clock, TaskRegistry& registry, ActivityLog& activity, LiveEvents& events,
           TrafficHistory& traffic, std::optional<std::uint64_t> listenerDescriptors = std::nullopt);

  // Starts the task's TCP and UDP sides; fails when both fail, and is refused while the task is
  // past its expiry or its quota, or when its listeners would go past the descriptor budget (a
  // side refused for want of descriptors closes the other: no task runs half-started then).
  TaskOutcome startTask(const std::string& id);
  TaskOutcome stopTask(const std::string& id);
  // Stops every running task, each on its own thread, and waits for all of them.
  void stopAllTasks();
  // Stops, with status "error", each running task past its expiry or its quota.
  void stopTasksOverLimits();

  // The descriptors one running task holds: each worker watches its own descriptor of the TCP
  // listener and has a UDP listener of its own.
  std::uint64_t descriptorsPerRun() const;
  const ListenerBudget& listenerBudget() const { return listenerBudget_; }

  // Connections and sessions open over all tasks.
  std::int32_t globalConns() const { return connections_.count.load(std::memory_order_relaxed); }

 private:
  // Builds the task's next run: fresh counters, limiter, pool, checker, policies.
  std::shared_ptr<TaskRuntime> prepareRun(const std::shared_ptr<ForwardTask>& task);
  // Why the task may not run now, if it may not.
  std::optional<LimitBreach> limitBreach(const std::string& name, const ForwardTask& task) const;

  const Settings& settings_;
  Workers* workers_;
  Console& console_;
  GlobalConnections& connections_;
  const std::function<SysTime()> clock_;
  TaskRegistry& registry_;
  ActivityLog& activity_;
  LiveEvents& events_;
  TrafficHistory& traffic_;
  std::shared_ptr<RateLimiter> globalRateLimiter_;
  ListenerBudget listenerBudget_;
};

// Keeps a probe pass's verdict as the task's HealthStatus and answers whether the task
// runs. Holds the task weakly: the run that calls it belongs to the task.
std::function<bool(const char* health)> healthReporter(const std::shared_ptr<ForwardTask>& task);

}  // namespace pf
