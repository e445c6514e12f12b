#include "tasks/task_registry.h"

#include <fmt/format.h>

#include <mutex>

#include "tasks/task_outcome.h"
#include "tasks/view/change_counter.h"

namespace pf {

namespace {

constexpr const char* kMsgAlreadyRunning = "任务已在运行";

std::string portTakenMessage(const std::string& port, const std::string& owner) {
  return fmt::format("监听端口 {} 已被任务 [{}] 占用", port, owner);
}

}  // namespace

TaskRegistry::TaskRegistry(std::function<SysTime()> clock) : clock_(std::move(clock)) {}

std::optional<std::string> TaskRegistry::findPortOwner(const std::string& port,
                                                       const ForwardTask* except) const {
  for (const auto& [id, task] : tasks_) {
    if (task.get() == except) continue;
    TaskState state = task->state();
    if (state.listenPort == port) return std::move(state.name);
  }
  return std::nullopt;
}

std::shared_ptr<ForwardTask> TaskRegistry::findTask(const std::string& id) const {
  std::shared_lock lock(tasksMu_);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<ForwardTask>> TaskRegistry::listTasks() const {
  std::shared_lock lock(tasksMu_);
  std::vector<std::shared_ptr<ForwardTask>> list;
  list.reserve(tasks_.size());
  for (const auto& [id, task] : tasks_) list.push_back(task);
  return list;
}

std::vector<TaskInfo> TaskRegistry::snapshotTasks() const {
  std::shared_lock lock(tasksMu_);
  std::vector<TaskInfo> infos;
  infos.reserve(tasks_.size());
  for (const auto& [id, task] : tasks_) infos.push_back(task->info());
  return infos;
}

TaskRegistry::VersionedSnapshot TaskRegistry::snapshotSince(std::uint64_t since) const {
  std::shared_lock lock(tasksMu_);
  VersionedSnapshot snapshot;
  snapshot.tasks.reserve(tasks_.size());
  snapshot.versions.reserve(tasks_.size());
  for (const auto& [id, task] : tasks_) {
    VersionedInfo read = task->versionedInfo();
    snapshot.tasks.push_back(std::move(read.info));
    snapshot.versions.push_back(read.version);
  }
  snapshot.removed = tombstones_.removedSince(since);
  return snapshot;
}

void TaskRegistry::restoreTask(std::shared_ptr<ForwardTask> task) {
  std::unique_lock lock(tasksMu_);
  const std::string id = task->id();
  task->markListed();
  tasks_[id] = std::move(task);
}

TaskRegistry::Added TaskRegistry::addTask(TaskInfo info, std::optional<std::size_t> batchPosition) {
  std::unique_lock lock(tasksMu_);
  if (auto owner = findPortOwner(info.ListenPort)) {
    return Added{.refusal = portTakenMessage(info.ListenPort, *owner)};
  }
  return insertLocked(std::move(info), batchPosition, false);
}

TaskRegistry::Added TaskRegistry::addTaskKeepingId(TaskInfo info, std::size_t batchPosition) {
  std::unique_lock lock(tasksMu_);
  if (auto owner = findPortOwner(info.ListenPort)) {
    return Added{.refusal = portTakenMessage(info.ListenPort, *owner)};
  }
  return insertLocked(std::move(info), batchPosition, true);
}

TaskRegistry::Added TaskRegistry::insertLocked(TaskInfo info, std::optional<std::size_t> batchPosition,
                                               bool keepId) {
  if (keepId && !info.ID.empty() && !tasks_.contains(info.ID)) {
    auto task = std::make_shared<ForwardTask>(info);
    task->markListed();
    tasks_.emplace(info.ID, task);
    return Added{.task = std::move(task)};
  }
  // The clock may repeat within one tick, and a new task must never replace another, so a
  // taken id moves on to the next number.
  std::int64_t n = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_().time_since_epoch()).count();
  for (;; ++n) {
    std::string id = batchPosition ? fmt::format("task_{}_{}", n, *batchPosition) : fmt::format("task_{}", n);
    if (tasks_.contains(id)) continue;
    info.ID = id;
    auto task = std::make_shared<ForwardTask>(info);
    task->markListed();
    tasks_.emplace(std::move(id), task);
    return Added{.task = std::move(task)};
  }
}

TaskRegistry::Edited TaskRegistry::editTask(const TaskEdit& edit) {
  // A start under way would open its listeners on the old port and targets after the edit:
  // the edit waits for its outcome (no registry lock held meanwhile), then stops the run as it
  // stops any other.
  if (auto found = findTask(edit.id)) found->awaitStartEnd(kStartWaitLimit);
  std::unique_lock lock(tasksMu_);
  auto it = tasks_.find(edit.id);
  if (it == tasks_.end()) return Edited{.refusal = kMsgTaskNotFound};
  if (auto owner = findPortOwner(edit.listenPort, it->second.get())) {
    return Edited{.refusal = portTakenMessage(edit.listenPort, *owner)};
  }
  EditEffect effect = it->second->applyEdit(edit);
  if (effect.refused) return Edited{.refusal = "任务正在启动，请稍后再试"};
  return Edited{.stopped = effect.stopped, .oldName = std::move(effect.oldName)};
}

TaskRegistry::Replaced TaskRegistry::replaceTask(const std::string& id, TaskInfo info) {
  if (auto found = findTask(id)) found->awaitStartEnd(kStartWaitLimit);
  std::unique_lock lock(tasksMu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return Replaced{.refusal = kMsgTaskNotFound};
  if (auto owner = findPortOwner(info.ListenPort, it->second.get())) {
    return Replaced{.refusal = portTakenMessage(info.ListenPort, *owner)};
  }
  TaskState state = it->second->state();
  if (state.starting) {
    return Replaced{.refusal = "任务正在启动，请稍后再试"};
  }
  Replaced replaced{.old = it->second, .stopped = state.status == TaskStatus::Running};
  if (replaced.stopped) replaced.old->stopRun();
  info.ID = id;
  replaced.task = std::make_shared<ForwardTask>(std::move(info));
  replaced.task->markListed();
  it->second = replaced.task;
  return replaced;
}

TaskRegistry::Removed TaskRegistry::removeTask(const std::string& id) {
  std::unique_lock lock(tasksMu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return Removed{.refusal = kMsgTaskNotFound};
  TaskState state = it->second->state();
  // A task whose listeners are still opening must not vanish underneath its start.
  if (state.busy()) return Removed{.refusal = "请先停止任务再删除"};
  Removed removed{.task = std::move(it->second), .name = std::move(state.name)};
  tasks_.erase(it);
  tombstones_.record(id, nextChange());
  return removed;
}

TaskRegistry::StartHold TaskRegistry::holdForStart(const std::string& id) {
  std::shared_lock lock(tasksMu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return StartHold{.refusal = kMsgTaskNotFound};
  const std::shared_ptr<ForwardTask>& task = it->second;
  const std::string port = task->state().listenPort;
  bool conflict = false;
  for (const auto& [otherId, other] : tasks_) {
    if (otherId == id) continue;
    TaskState state = other->state();
    if (state.listenPort == port && state.status == TaskStatus::Running) conflict = true;
  }
  // A start already under way counts as running: it must not be rebuilt underneath.
  if (conflict) {
    if (task->state().busy()) return StartHold{.refusal = kMsgAlreadyRunning};
    return StartHold{.refusal = fmt::format("端口 {} 已被其他任务使用", port)};
  }
  if (!task->markStarting()) return StartHold{.refusal = kMsgAlreadyRunning};
  return StartHold{.task = task};
}

}  // namespace pf
