// The task registry: finding, listing, adding, editing and removing tasks.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "tasks/task_file.h"
#include "tasks/task_manager.h"

namespace pf {

namespace {

using Registry = std::unordered_map<std::string, std::shared_ptr<ForwardTask>>;

// Name of the first task other than `except` that listens on `port`. The caller holds the
// registry lock and no task's lock: each task's own lock is taken in turn.
std::optional<std::string> portOwner(const Registry& tasks, const std::string& port,
                                     const ForwardTask* except = nullptr) {
  for (const auto& [id, task] : tasks) {
    if (task.get() == except) continue;
    std::lock_guard lock(task->mu);
    if (task->ListenPort == port) return task->Name;
  }
  return std::nullopt;
}

std::string portTakenMessage(const std::string& port, const std::string& owner) {
  return fmt::format("监听端口 {} 已被任务 [{}] 占用", port, owner);
}


}  // namespace

std::int32_t TaskManager::taskConnLimit() const {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(settings_.maxConnsPerTask, 0, std::numeric_limits<std::int32_t>::max()));
}

std::shared_ptr<ForwardTask> TaskManager::findTask(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<ForwardTask>> TaskManager::listTasks() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<ForwardTask>> list;
  list.reserve(tasks_.size());
  for (const auto& [id, task] : tasks_) list.push_back(task);
  return list;
}

std::size_t TaskManager::taskCount() const {
  std::shared_lock lock(mu_);
  return tasks_.size();
}

void TaskManager::visitTasks(const std::function<void(const ForwardTask&)>& visit) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, task] : tasks_) visit(*task);
}

void TaskManager::restoreTask(std::shared_ptr<ForwardTask> task) {
  std::unique_lock lock(mu_);
  const std::string id = task->ID;
  tasks_[id] = std::move(task);
}

std::optional<std::string> TaskManager::addTask(const std::shared_ptr<ForwardTask>& task,
                                                std::optional<std::size_t> batchPosition) {
  std::string port;
  {
    std::lock_guard lock(task->mu);
    port = task->ListenPort;
  }
  std::unique_lock registry(mu_);
  if (auto owner = portOwner(tasks_, port)) return owner;
  // The clock may repeat within one tick, and a new task must never replace another, so a
  // taken id moves on to the next number.
  std::int64_t n = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  for (;; ++n) {
    std::string id = batchPosition ? fmt::format("task_{}_{}", n, *batchPosition) : fmt::format("task_{}", n);
    if (tasks_.contains(id)) continue;
    task->ID = id;
    tasks_.emplace(std::move(id), task);
    return std::nullopt;
  }
}

TaskOutcome TaskManager::createTask(const std::shared_ptr<ForwardTask>& task, const std::string& targetsText) {
  task->MaxConns = taskConnLimit();
  std::string name;
  std::string port;
  {
    std::lock_guard lock(task->mu);
    name = task->Name;
    port = task->ListenPort;
  }
  if (auto owner = addTask(task)) return TaskOutcome::refused(portTakenMessage(port, *owner));
  addLog(fmt::format("✅ 添加任务: {} (:{} -> {})", name, port, targetsText));
  saveConfig(*this);
  notifyEvent("create", task, "任务已创建");
  return TaskOutcome::ok("任务添加成功", task->ID);
}

BatchOutcome TaskManager::createTasks(std::vector<BatchEntry> entries) {
  BatchOutcome outcome;
  for (std::size_t position = 0; position < entries.size(); ++position) {
    const std::size_t line = position + 1;
    TaskInfo& info = entries[position].info;
    if (!entries[position].refusal.empty()) {
      outcome.errors.push_back(fmt::format("第{}行: {}", line, entries[position].refusal));
      continue;
    }
    info.Status = TaskStatus::Stopped;
    info.MaxConns = taskConnLimit();
    auto task = std::make_shared<ForwardTask>(info);
    if (addTask(task, position)) {
      outcome.errors.push_back(fmt::format("第{}行: 端口 {} 已存在", line, info.ListenPort));
      continue;
    }
    addLog(fmt::format("✅ 添加: {} (:{} -> {})", info.Name, info.ListenPort, info.TargetAddr));
    outcome.added.push_back(task->ID);
    notifyEvent("create", task, "批量添加任务");
    // Consecutive entries read the clock at least a millisecond apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  saveConfig(*this);
  return outcome;
}

TaskOutcome TaskManager::updateTask(const TaskEdit& edit) {
  // A start under way would open its listeners on the old port and targets after the edit:
  // the edit waits for its outcome (no registry lock held meanwhile), then stops the run as it
  // stops any other.
  if (auto found = findTask(edit.id)) {
    std::unique_lock lock(found->mu);
    found->startEnded.wait_for(lock, kStartWaitLimit, [&] { return !found->starting; });
  }
  Failure failure;
  bool stopped = false;
  {
    std::unique_lock registry(mu_);
    auto it = tasks_.find(edit.id);
    if (it == tasks_.end()) {
      failure = kMsgTaskNotFound;
    } else if (auto owner = portOwner(tasks_, edit.listenPort, it->second.get())) {
      failure = portTakenMessage(edit.listenPort, *owner);
    } else {
      ForwardTask& task = *it->second;
      std::lock_guard lock(task.mu);
      const std::string oldName = task.Name;
      if (task.starting) return TaskOutcome::refused("任务正在启动，请稍后再试");
      if (task.Status == TaskStatus::Running) {
        stopTaskInternal(task);
        stopped = true;
        addLog(fmt::format("⏹ 任务已停止(编辑中): {}", oldName));
      }
      task.Name = edit.name;
      task.ListenPort = edit.listenPort;
      task.TargetAddr = edit.targetAddr;
      task.TargetAddrs = edit.targetAddrs;
      task.ErrorMessage.clear();
      addLog(fmt::format("✏️ 更新任务: {} -> [{}] {} -> {}", oldName, edit.name, edit.listenPort, edit.targetsText));
    }
  }
  if (failure) return TaskOutcome::refused(*failure);
  saveConfig(*this);
  return TaskOutcome::ok(stopped ? "任务更新成功，任务已停止，请手动启动" : "任务更新成功");
}

TaskOutcome TaskManager::deleteTask(const std::string& id) {
  std::shared_ptr<ForwardTask> task;
  std::string name;
  Failure failure;
  {
    std::unique_lock registry(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) {
      failure = kMsgTaskNotFound;
    } else {
      task = it->second;
      {
        std::lock_guard lock(task->mu);
        // A task whose listeners are still opening must not vanish underneath its start.
        if (task->Status == TaskStatus::Running || task->starting) failure = "请先停止任务再删除";
        name = task->Name;
      }
      if (!failure) tasks_.erase(it);
    }
  }
  if (failure) return TaskOutcome::refused(*failure);

  addLog(fmt::format("🗑 删除任务: {}", name));
  saveConfig(*this);
  notifyEvent("delete", task, "任务已删除");
  return TaskOutcome::ok("任务已删除");
}

}  // namespace pf
