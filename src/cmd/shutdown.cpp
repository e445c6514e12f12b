/*
 * Stops the running tasks in parallel, then saves the configuration and calls `cancelShutdownCtx`,
 * while the caller waits no longer than `limit`. The work runs on `shutdownWorker_` and reports
 * through a promise: finishing in time gives nullopt, a time-out an error text.
 */
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "api/task_start_stop.h"
#include "tasks/task_file.h"
#include "tasks/task_manager.h"

namespace pf {

std::optional<std::string> TaskManager::Shutdown(Duration limit) {
  console().diag("🛑 开始优雅关闭...");
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();

  // The work goes on after a time-out; the process exit that follows ends it.
  shutdownWorker_ = std::thread([this, done] {
    std::vector<std::thread> stops;
    for (const auto& task : listTasks()) {
      std::lock_guard lock(task->mu);
      if (task->Status != TaskStatus::Running) continue;
      stops.emplace_back([task] {
        std::lock_guard stopLock(task->mu);
        stopTaskInternal(*task);
      });
    }
    // Joined before saving, so the file is written after the stops have ended.
    for (auto& t : stops) t.join();
    saveConfig(*this);
    cancelShutdownCtx();
    done->set_value();
  });

  if (finished.wait_for(limit) == std::future_status::ready) {
    console().diag("✅ 优雅关闭完成");
    return std::nullopt;
  }
  console().diag("⚠️ 关闭超时");
  return std::string("context deadline exceeded");
}

}  // namespace pf
