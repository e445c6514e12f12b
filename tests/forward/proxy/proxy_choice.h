#pragma once
#include <memory>

#include "tasks/forward_task.h"

namespace pf::test {

// Edits only the task's PROXY choice, as the panel's edit of that select alone does.
inline EditEffect setProxyChoice(const std::shared_ptr<ForwardTask>& task, ProxyMode mode) {
  const TaskInfo t = task->info();
  TaskEdit edit{t.ID, t.Name, t.ListenPort, t.TargetAddr, t.TargetAddrs, ""};
  edit.proxyMode = mode;
  return task->applyEdit(edit);
}

}  // namespace pf::test
