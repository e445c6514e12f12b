#pragma once
// New UDP sessions refused because the process has no descriptor left for their socket.
#include <string>

#include "forward/task_runtime.h"

namespace pf {

// Whether a socket call failed for want of descriptors (the process's or the system's).
bool outOfDescriptors(int error);

// The new client `client` was refused its session: counted in the task's refusals and told in
// the activity log at most once a second. Its datagram is dropped; sessions that exist go on.
void noteSessionRefused(TaskRuntime& rt, const std::string& client);

}  // namespace pf
