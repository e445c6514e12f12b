#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tasks/activity_log.h"
#include "tasks/live_events.h"
#include "tasks/task_file.h"
#include "tasks/task_info.h"
#include "tasks/task_registry.h"

namespace pf {

// Preview plans and changes nothing; skip leaves a task whose port is taken out; replace puts
// it in place of the task on that port.
enum class ImportMode { Preview, Skip, Replace };

// What became, or would become, of one imported task.
struct ImportStep {
  TaskInfo info;
  // "" when its port is free, "existing" when a task listens on it, "file" when an earlier
  // entry of the same file has it (that entry wins, in any mode).
  std::string conflict;
  std::string existingId;  // the task on that port, for "existing"
  std::string existingName;
  // Preview: "add", "choose" (skip or replace is the operator's pick) or "skip". Otherwise
  // "add", "replace", "skip" or "failed".
  std::string action;
  std::string id;     // the task's id once added or replaced
  std::string error;  // why it failed
};

struct ImportOutcome {
  std::vector<ImportStep> steps;  // in file order
  std::size_t added = 0;
  std::size_t replaced = 0;
  std::size_t skipped = 0;
  std::size_t failed = 0;
  std::size_t conflicts = 0;  // a preview's tasks whose port a task has, awaiting the pick
};

// Brings a decoded task list into the registry as a batch add does: each task stopped, logged,
// announced, one save at the end. A replaced task keeps its id, and so its traffic history.
class TaskImport {
 public:
  TaskImport(TaskRegistry& registry, ActivityLog& activity, TaskFile& taskFile, LiveEvents& events,
             std::int32_t taskConnLimit);
  ImportOutcome run(std::vector<TaskInfo> tasks, ImportMode mode);

 private:
  std::vector<ImportStep> plan(std::vector<TaskInfo> tasks, ImportMode mode) const;
  void addOne(ImportStep& step, std::size_t position);
  void replaceOne(ImportStep& step);

  TaskRegistry& registry_;
  ActivityLog& activity_;
  TaskFile& taskFile_;
  LiveEvents& events_;
  const std::int32_t taskConnLimit_;
};

}  // namespace pf
