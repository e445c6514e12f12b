#pragma once
#include <optional>
#include <string>

#include "common/failure.h"

namespace pf {

class TaskManager;

// Writes the registry, the panel port and the password digest to the task file.
// Returns the failure's text, or nullopt; a failure is also written to the activity log.
Failure saveConfig(TaskManager& manager);

// Restores tasks (all stopped), port and password digest from the task file, after
// removing what killed saves left behind. A missing file loads nothing and says nothing;
// one that cannot be read or decoded loads nothing and is moved aside, never overwritten.
void loadConfig(TaskManager& manager);

// The bytes saveConfig would write now.
std::string encodeConfig(TaskManager& manager);

}  // namespace pf
