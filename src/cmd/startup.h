#pragma once
#include <optional>
#include <string>

#include "settings/settings.h"
#include "tasks/task_manager.h"

namespace pf {

// Writes the effective configuration to the activity log, one line each.
void logConfiguration(TaskManager& manager);

// Raises the open-file limit to the hard limit, so thousands of relays fit, and lowers the
// process-wide connection limit to what the descriptors allow. Returns the line telling
// the operator when it was lowered.
std::optional<std::string> fitConnectionLimitToDescriptors(Settings& settings);

// The descriptors the running tasks' listeners may hold together under the open-file limit in
// force; nullopt when the process has no limit.
std::optional<std::uint64_t> listenerDescriptorBudget();

}  // namespace pf
