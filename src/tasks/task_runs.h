#pragma once
#include <functional>
#include <memory>
#include <string>

#include "tasks/forward_task.h"

namespace pf {

inline constexpr const char* kMsgTaskNotFound = "任务不存在";

// What a start or a stop came to: whether it happened, and the message the panel shows.
struct TaskOutcome {
  bool success = false;
  std::string message;
};

// The one tear-down of a running task. The caller holds task.mu. Closes what the
// run holds and sets the task "stopped"; logs nothing, sends no event, and does not
// wait for the relays, which end as their sockets close.
void stopTaskInternal(ForwardTask& task);

// Keeps a probe pass's verdict as the task's HealthStatus and answers whether the task
// runs. Holds the task weakly: the run that calls it belongs to the task.
std::function<bool(const char* health)> healthReporter(const std::shared_ptr<ForwardTask>& task);

}  // namespace pf
