#pragma once
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/failure.h"
#include "common/time_text.h"
#include "tasks/task_info.h"

namespace pf {

// The file a task list is exported as and imported from: a header that names it, then each
// task as the task file writes it. No password digest, no tokens, no run-time state.
inline constexpr const char* kExportFormat = "portfwd-tasks";
inline constexpr int kExportVersion = 1;
// More entries than this are refused, whatever the file's size.
inline constexpr std::size_t kMaxImportTasks = 5000;

// {"format":"portfwd-tasks","version":1,"exportedAt":…,"tasks":[…]}
nlohmann::ordered_json encodeExportFile(const std::vector<TaskInfo>& tasks, SysTime exportedAt);

struct DecodedExportFile {
  std::vector<TaskInfo> tasks;  // stopped, ids kept where they are ids
  Failure refusal{};            // why the file cannot be imported
};
// Reads a file as encodeExportFile writes it: its text, or the JSON value it holds. A foreign
// file, another version, or any entry the task file would not take refuses the whole file.
DecodedExportFile decodeExportFile(const nlohmann::json& file);

}  // namespace pf
