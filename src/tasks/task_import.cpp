#include "tasks/task_import.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace pf {

TaskImport::TaskImport(TaskRegistry& registry, ActivityLog& activity, TaskFile& taskFile,
                       LiveEvents& events, std::int32_t taskConnLimit)
    : registry_(registry),
      activity_(activity),
      taskFile_(taskFile),
      events_(events),
      taskConnLimit_(taskConnLimit) {}

std::vector<ImportStep> TaskImport::plan(std::vector<TaskInfo> tasks, ImportMode mode) const {
  std::unordered_map<std::string, TaskInfo> byPort;
  for (TaskInfo& existing : registry_.snapshotTasks())
    byPort.emplace(existing.ListenPort, std::move(existing));
  std::unordered_set<std::string> seen;
  std::vector<ImportStep> steps;
  steps.reserve(tasks.size());
  for (TaskInfo& info : tasks) {
    ImportStep step;
    const bool first = seen.insert(info.ListenPort).second;
    auto owner = byPort.find(info.ListenPort);
    if (!first) {
      step.conflict = "file";
      step.action = "skip";
    } else if (owner != byPort.end()) {
      step.conflict = "existing";
      step.existingId = owner->second.ID;
      step.existingName = owner->second.Name;
      step.action = mode == ImportMode::Preview ? "choose"
                    : mode == ImportMode::Skip  ? "skip"
                                                : "replace";
    } else {
      step.action = "add";
    }
    step.info = std::move(info);
    steps.push_back(std::move(step));
  }
  return steps;
}

void TaskImport::addOne(ImportStep& step, std::size_t position) {
  TaskInfo info = step.info;
  info.Status = TaskStatus::Stopped;
  info.MaxConns = taskConnLimit_;
  auto added = registry_.addTaskKeepingId(std::move(info), position);
  if (added.refusal) {
    step.action = "failed";
    step.error = *added.refusal;
    return;
  }
  step.id = added.task->id();
  activity_.addLog(fmt::format("✅ 添加: {} (:{} -> {})", step.info.Name, step.info.ListenPort,
                               step.info.TargetAddr));
  events_.notifyEvent("create", added.task, "导入任务");
}

void TaskImport::replaceOne(ImportStep& step) {
  TaskInfo info = step.info;
  info.Status = TaskStatus::Stopped;
  info.MaxConns = taskConnLimit_;
  auto replaced = registry_.replaceTask(step.existingId, std::move(info));
  if (replaced.refusal) {
    step.action = "failed";
    step.error = *replaced.refusal;
    return;
  }
  step.id = replaced.task->id();
  if (replaced.stopped)
    activity_.addLog(fmt::format("⏹ 任务已停止(导入替换): {}", step.existingName));
  activity_.addLog(fmt::format("🔁 导入替换: {} -> [{}] {} -> {}", step.existingName, step.info.Name,
                               step.info.ListenPort, step.info.TargetAddr));
  // The old card goes and the new one comes under the same id.
  events_.notifyEvent("delete", replaced.old, "任务已被导入替换");
  events_.notifyEvent("create", replaced.task, "导入任务");
}

ImportOutcome TaskImport::run(std::vector<TaskInfo> tasks, ImportMode mode) {
  ImportOutcome outcome;
  outcome.steps = plan(std::move(tasks), mode);
  for (std::size_t position = 0; position < outcome.steps.size(); ++position) {
    ImportStep& step = outcome.steps[position];
    if (mode != ImportMode::Preview) {
      if (step.action == "add") {
        addOne(step, position);
        // Like a batch: consecutive fresh ids read the clock at least a millisecond apart.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else if (step.action == "replace") {
        replaceOne(step);
      }
    }
    if (step.action == "add") ++outcome.added;
    if (step.action == "choose") ++outcome.conflicts;
    if (step.action == "replace") ++outcome.replaced;
    if (step.action == "skip") ++outcome.skipped;
    if (step.action == "failed") ++outcome.failed;
  }
  if (mode == ImportMode::Preview) return outcome;
  activity_.addLog(fmt::format("📥 导入任务: 添加 {} 个，替换 {} 个，跳过 {} 个，失败 {} 个",
                               outcome.added, outcome.replaced, outcome.skipped, outcome.failed));
  taskFile_.saveSoon();
  return outcome;
}

}  // namespace pf
