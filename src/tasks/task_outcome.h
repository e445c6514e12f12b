#pragma once
#include <string>
#include <vector>

#include "tasks/task_info.h"

namespace pf {

inline constexpr const char* kMsgTaskNotFound = "任务不存在";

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

}  // namespace pf
