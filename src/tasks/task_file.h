#pragma once
#include <optional>
#include <string>

namespace pf {

class TaskManager;

// Writes the registry, the panel port and the password digest to the task file.
// Returns the failure's text, or nullopt.
std::optional<std::string> saveConfig(TaskManager& manager);

// Restores tasks (all stopped), port and password digest from the task file.
// A missing or undecodable file loads nothing and says nothing.
void loadConfig(TaskManager& manager);

// The bytes saveConfig would write now.
std::string encodeConfig(TaskManager& manager);

}  // namespace pf
