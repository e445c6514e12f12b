#pragma once
#include "tasks/task_manager.h"

namespace pf {

// Writes the effective configuration to the activity log, one line each.
void logConfiguration(TaskManager& manager);

// Raises the open-file limit to the hard limit, so thousands of relays fit.
void raiseOpenFileLimit();

}  // namespace pf
