#include "tasks/task_manager.h"

#include <algorithm>
#include <future>
#include <limits>
#include <memory>
#include <string>

namespace pf {

namespace {

// The connection limit of each new or loaded task: the setting, within what a task holds.
std::int32_t taskConnLimit(const Settings& settings) {
  // Clamped before the narrowing cast: 3000000000 becomes 2147483647 and -5 becomes 0.
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(settings.maxConnsPerTask, 0, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::filesystem::path trafficPathBeside(const std::filesystem::path& taskFilePath) {
  return taskFilePath.parent_path() / "traffic.json";
}

TaskManager::TaskManager(const Settings& settings) : TaskManager(settings, Options{}) {}

TaskManager::TaskManager(const Settings& settings, Options options)
    : settings_(settings),
      console_(options.console ? *options.console : Console::process()),
      clock_(std::move(options.clock)),
      events_(settings_.sseEnabled, clock_),
      activity_(console_, clock_, settings_.maxLogLines, events_),
      registry_(clock_),
      taskFile_(std::move(options.configPath), registry_, panelState_, activity_, console_, clock_,
                taskConnLimit(settings_)),
      traffic_(trafficPathBeside(taskFile_.path()), registry_, activity_, clock_),
      view_(registry_, traffic_),
      runs_(settings_, options.workers, console_, connections_, clock_, registry_, activity_, events_, traffic_),
      changes_(registry_, activity_, taskFile_, events_, taskConnLimit(settings_)),
      imports_(registry_, activity_, taskFile_, events_, taskConnLimit(settings_)) {
  connections_.limit = settings_.globalMaxConns;
  // After each sample, off the history's lock: a stop takes a sample of its own.
  traffic_.setAfterSample([this] { runs_.stopTasksOverLimits(); });
}

TaskManager::~TaskManager() {
  // The sampler calls into the runs, which go first.
  traffic_.stopSampling();
  if (shutdownWorker_.joinable()) shutdownWorker_.join();
}

Failure TaskManager::Shutdown(Duration limit) {
  console_.diag("🛑 开始优雅关闭...");
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();

  // The work goes on after a time-out; the process exit that follows ends it.
  shutdownWorker_ = std::thread([this, done] {
    runs_.stopAllTasks();
    traffic_.stopSampling();
    traffic_.sampleNow();
    traffic_.save();
    taskFile_.save();
    events_.stopDispatcher();
    done->set_value();
  });

  if (finished.wait_for(limit) == std::future_status::ready) {
    console_.diag("✅ 优雅关闭完成");
    return std::nullopt;
  }
  console_.diag("⚠️ 关闭超时");
  return std::string("context deadline exceeded");
}

}  // namespace pf
