#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tasks/forward_task.h"

namespace pf {

inline constexpr const char* kMsgTaskNotFound = "任务不存在";
// How long an edit waits for a start under way before it is refused.
inline constexpr std::chrono::seconds kStartWaitLimit{30};

// What a change to a task came to: whether it happened, and the message the panel shows.
struct TaskOutcome {
  bool success = false;
  std::string message;
  std::string id;  // the new task's, when one was made

  static TaskOutcome ok(std::string message, std::string id = {}) {
    return TaskOutcome{true, std::move(message), std::move(id)};
  }
  static TaskOutcome refused(std::string message) { return TaskOutcome{false, std::move(message), {}}; }
};

// One entry of a batch as decoded; `refusal` says why it cannot be taken, if it cannot.
struct BatchEntry {
  TaskInfo info;
  std::string refusal;
};
// The ids added and one text per entry not taken, in entry order.
struct BatchOutcome {
  std::vector<std::string> added;
  std::vector<std::string> errors;
};

// An edit of a task as the panel sent it, checked and with its targets split.
struct TaskEdit {
  std::string id;
  std::string name;
  std::string listenPort;
  std::string targetAddr;
  std::vector<std::string> targetAddrs;
  std::string targetsText;  // how the log line shows the targets
};

// The one tear-down of a running task. The caller holds task.mu. Closes what the
// run holds and sets the task "stopped"; logs nothing, sends no event, and does not
// wait for the relays, which end as their sockets close.
void stopTaskInternal(ForwardTask& task);

// Keeps a probe pass's verdict as the task's HealthStatus and answers whether the task
// runs. Holds the task weakly: the run that calls it belongs to the task.
std::function<bool(const char* health)> healthReporter(const std::shared_ptr<ForwardTask>& task);

}  // namespace pf
