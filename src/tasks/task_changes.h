#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tasks/activity_log.h"
#include "tasks/live_events.h"
#include "tasks/task_edit.h"
#include "tasks/task_file.h"
#include "tasks/task_outcome.h"
#include "tasks/task_registry.h"

namespace pf {

// The changes the panel makes to the task list. Each is checked and made by the registry, then
// logged, saved and announced once the registry's lock is released.
class TaskChanges {
 public:
  // New tasks get `taskConnLimit` as their connection limit.
  TaskChanges(TaskRegistry& registry, ActivityLog& activity, TaskFile& taskFile, LiveEvents& events,
              std::int32_t taskConnLimit);

  // A new stopped task, its targets shown in the log line as `targetsText`.
  TaskOutcome createTask(TaskInfo info, const std::string& targetsText);
  // Each entry added on its own, as `createTask` does; one save at the end.
  BatchOutcome createTasks(std::vector<BatchEntry> entries);
  // Renames, moves or retargets a task, stopping it first if it runs; no event.
  TaskOutcome updateTask(const TaskEdit& edit);
  // Removes a task that is neither running nor being started.
  TaskOutcome deleteTask(const std::string& id);

 private:
  TaskRegistry& registry_;
  ActivityLog& activity_;
  TaskFile& taskFile_;
  LiveEvents& events_;
  const std::int32_t taskConnLimit_;
};

}  // namespace pf
