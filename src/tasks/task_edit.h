#pragma once
#include <string>
#include <vector>

#include "tasks/quota/task_limits.h"

namespace pf {

// An edit of a task as the panel sent it, checked and with its targets split.
struct TaskEdit {
  std::string id;
  std::string name;
  std::string listenPort;
  std::string targetAddr;
  std::vector<std::string> targetAddrs;
  std::string targetsText;  // how the log line shows the targets
  // The quota and expiry values the edit names; the task keeps the others.
  LimitsChange limits{};
};

}  // namespace pf
