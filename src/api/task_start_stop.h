#pragma once
#include "tasks/forward_task.h"

namespace pf {

// The one tear-down of a running task. The caller holds task.mu. Closes what the
// task holds while it runs and sets it "stopped"; logs nothing, sends no event,
// and does not wait for the relays, which end as their sockets close.
void stopTaskInternal(ForwardTask& task);

}  // namespace pf
