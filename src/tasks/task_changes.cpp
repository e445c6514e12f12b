#include "tasks/task_changes.h"

#include <fmt/format.h>

namespace pf {

TaskChanges::TaskChanges(TaskRegistry& registry, ActivityLog& activity, TaskFile& taskFile, LiveEvents& events,
                         std::int32_t taskConnLimit)
    : registry_(registry),
      activity_(activity),
      taskFile_(taskFile),
      events_(events),
      taskConnLimit_(taskConnLimit) {}

TaskOutcome TaskChanges::createTask(TaskInfo info, const std::string& targetsText) {
  info.MaxConns = taskConnLimit_;
  auto added = registry_.addTask(info);
  if (added.refusal) return TaskOutcome::refused(*added.refusal);
  activity_.addLog(fmt::format("✅ 添加任务: {} (:{} -> {})", info.Name, info.ListenPort, targetsText));
  taskFile_.saveSoon();
  events_.notifyEvent("create", added.task, "任务已创建");
  return TaskOutcome::ok("任务添加成功", added.task->id());
}

BatchOutcome TaskChanges::createTasks(std::vector<BatchEntry> entries) {
  BatchOutcome outcome;
  for (std::size_t position = 0; position < entries.size(); ++position) {
    const std::size_t line = position + 1;
    TaskInfo& info = entries[position].info;
    if (!entries[position].refusal.empty()) {
      outcome.errors.push_back(fmt::format("第{}行: {}", line, entries[position].refusal));
      continue;
    }
    info.Status = TaskStatus::Stopped;
    info.MaxConns = taskConnLimit_;
    auto added = registry_.addTask(info, position);
    if (added.refusal) {
      outcome.errors.push_back(fmt::format("第{}行: 端口 {} 已存在", line, info.ListenPort));
      continue;
    }
    activity_.addLog(fmt::format("✅ 添加: {} (:{} -> {})", info.Name, info.ListenPort, info.TargetAddr));
    outcome.added.push_back(added.task->id());
    events_.notifyEvent("create", added.task, "批量添加任务");
  }
  taskFile_.saveSoon();
  return outcome;
}

TaskOutcome TaskChanges::updateTask(const TaskEdit& edit) {
  auto edited = registry_.editTask(edit);
  if (edited.refusal) return TaskOutcome::refused(*edited.refusal);
  if (edited.stopped) activity_.addLog(fmt::format("⏹ 任务已停止(编辑中): {}", edited.oldName));
  activity_.addLog(
      fmt::format("✏️ 更新任务: {} -> [{}] {} -> {}", edited.oldName, edit.name, edit.listenPort, edit.targetsText));
  taskFile_.saveSoon();
  return TaskOutcome::ok(edited.stopped ? "任务更新成功，任务已停止，请手动启动" : "任务更新成功");
}

TaskOutcome TaskChanges::deleteTask(const std::string& id) {
  auto removed = registry_.removeTask(id);
  if (removed.refusal) return TaskOutcome::refused(*removed.refusal);
  activity_.addLog(fmt::format("🗑 删除任务: {}", removed.name));
  taskFile_.saveSoon();
  events_.notifyEvent("delete", removed.task, "任务已删除");
  return TaskOutcome::ok("任务已删除");
}

}  // namespace pf
