#pragma once
#include <memory>
#include <string>

#include "tasks/task_manager.h"

namespace pf::test {

// A stopped task put into `manager`'s registry as if loaded from the task file; its counters are
// the test's to move.
inline std::shared_ptr<ForwardTask> restoreIdleTask(TaskManager& manager, const std::string& id, const std::string& port) {
  TaskInfo info;
  info.ID = id;
  info.Name = "name-" + id;
  info.ListenPort = port;
  info.TargetAddr = "127.0.0.1:9";
  auto task = std::make_shared<ForwardTask>(info);
  manager.registry().restoreTask(task);
  return task;
}

}  // namespace pf::test
