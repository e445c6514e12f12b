#pragma once
#include "tasks/forward_task.h"
#include "tasks/task_manager.h"

namespace pf {

// Takes one connection slot of the task and of the process (a TCP connection or a
// UDP session) when both limits allow. The test and the increments are separate
// atomic steps, so concurrent takers may pass a limit by a few.
bool tryAcquireSlot(ForwardTask& task, TaskManager& manager, bool isTCP);
void releaseSlot(ForwardTask& task, TaskManager& manager, bool isTCP);

}  // namespace pf
