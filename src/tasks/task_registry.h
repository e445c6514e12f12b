#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/failure.h"
#include "common/time_text.h"
#include "tasks/forward_task.h"
#include "tasks/task_edit.h"
#include "tasks/task_info.h"
#include "tasks/view/task_tombstones.h"

namespace pf {

// How long an edit waits for a start under way before it is refused.
inline constexpr std::chrono::seconds kStartWaitLimit{30};

// The tasks by id. Each call takes the registry's lock itself and changes a task only through
// the task's named updates; nothing here logs, saves or announces. A refusal is the text the
// panel shows. A removal leaves a tombstone for the list view (tasksMu_ guards them too).
class TaskRegistry {
 public:
  // `clock` numbers the new tasks.
  explicit TaskRegistry(std::function<SysTime()> clock);

  std::shared_ptr<ForwardTask> findTask(const std::string& id) const;
  std::vector<std::shared_ptr<ForwardTask>> listTasks() const;
  // Every task's public form, all read in one hold of the registry, so that together they
  // show one state of it.
  std::vector<TaskInfo> snapshotTasks() const;
  struct VersionedSnapshot {
    std::vector<TaskInfo> tasks{};
    std::vector<std::uint64_t> versions{};  // of each of `tasks`' records
    // Ids removed after `since`; nothing when the removals kept no longer reach back to it.
    std::optional<std::vector<std::string>> removed{};
  };
  // Every task with its record's version, and the removals after `since`, in one hold.
  VersionedSnapshot snapshotSince(std::uint64_t since) const;
  // Puts a task in under its own id as it was saved, replacing one of that id; no checks.
  void restoreTask(std::shared_ptr<ForwardTask> task);

  struct Added {
    std::shared_ptr<ForwardTask> task{};  // null when refused
    Failure refusal{};
  };
  // A new task from `info`, given a fresh id (`task_<clock>`; in a batch
  // `task_<clock>_<position>`), unless another task listens on its port.
  Added addTask(TaskInfo info, std::optional<std::size_t> batchPosition = std::nullopt);
  // As addTask, but a task keeps `info.ID` while no other task has it (an import).
  Added addTaskKeepingId(TaskInfo info, std::size_t batchPosition);
  struct Replaced {
    Failure refusal{};
    std::shared_ptr<ForwardTask> old{};
    std::shared_ptr<ForwardTask> task{};
    bool stopped = false;  // the old task ran, and its run was stopped first
  };
  // Puts a task made from `info` in place of task `id`, under that id, stopping its run first.
  // A start under way is waited for first.
  Replaced replaceTask(const std::string& id, TaskInfo info);

  struct Edited {
    Failure refusal{};
    bool stopped = false;  // the task ran, and its run was stopped first
    std::string oldName{};
  };
  // Renames, moves or retargets a task (see ForwardTask::applyEdit), unless it is gone or its
  // new port belongs to another task. A start under way is waited for first.
  Edited editTask(const TaskEdit& edit);

  struct Removed {
    Failure refusal{};
    std::shared_ptr<ForwardTask> task{};
    std::string name{};
  };
  // Takes out a task that is neither running nor being started.
  Removed removeTask(const std::string& id);

  struct StartHold {
    Failure refusal{};
    std::shared_ptr<ForwardTask> task{};  // held: the caller must finish the start
  };
  // Holds a task for a start (see ForwardTask::markStarting), unless it is busy or another
  // running task listens on its port. Taken under the registry's lock, so that a removal cannot
  // take the task out between the look-up and the hold.
  StartHold holdForStart(const std::string& id);

 private:
  using Tasks = std::unordered_map<std::string, std::shared_ptr<ForwardTask>>;
  // Name of the first task other than `except` that listens on `port`; the caller holds tasksMu_.
  std::optional<std::string> findPortOwner(const std::string& port, const ForwardTask* except = nullptr) const;
  // addTask's body; the caller holds tasksMu_ and checked the port.
  Added insertLocked(TaskInfo info, std::optional<std::size_t> batchPosition, bool keepId);

  const std::function<SysTime()> clock_;
  Tasks tasks_;
  TaskTombstones tombstones_;
  mutable std::shared_mutex tasksMu_;
};

}  // namespace pf
