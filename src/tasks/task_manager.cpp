#include "tasks/task_manager.h"

#include <fmt/format.h>

#include "forward/rate_limiter.h"

namespace pf {

TaskManager::TaskManager(const Settings& settings) : TaskManager(settings, Options{}) {}

TaskManager::TaskManager(const Settings& settings, Options options)
    : settings_(settings),
      console_(options.console ? options.console : &Console::process()),
      configPath_(std::move(options.configPath)),
      clock_(std::move(options.clock)),
      workers_(options.workers) {
  connections_.limit = settings_.globalMaxConns;
  if (settings_.rateLimit > 0) globalRateLimiter_ = std::make_shared<RateLimiter>(settings_.rateLimit);
  if (settings_.sseEnabled) {
    dispatcher_ = std::thread([this] { eventDispatcher(); });
  }
}

TaskManager::~TaskManager() {
  if (shutdownWorker_.joinable()) shutdownWorker_.join();
  cancelShutdownCtx();
  if (dispatcher_.joinable()) dispatcher_.join();
}

void TaskManager::addLog(std::string_view message) {
  std::lock_guard lock(logMu_);
  std::string line = fmt::format("[{}] {}", formatClock(clock_()), message);
  auto maxLines = static_cast<std::size_t>(std::max<std::int64_t>(settings_.maxLogLines, 0));
  logs_.push_back(line);
  while (logs_.size() > maxLines) logs_.pop_front();
  // Printed under the lock so the console shows the lines in the order of the list.
  console_->out(line);
  if (settings_.sseEnabled) {
    offerEvent(std::make_shared<const TaskEvent>(TaskEvent{"log", clock_(), std::nullopt, std::move(line)}));
  }
}

std::vector<std::string> TaskManager::copyLogs() const {
  std::lock_guard lock(logMu_);
  return {logs_.begin(), logs_.end()};
}

std::string TaskManager::getWebPort() const {
  std::shared_lock lock(webPortMu_);
  return webPort_;
}

void TaskManager::setWebPort(std::string port) {
  std::unique_lock lock(webPortMu_);
  webPort_ = std::move(port);
}

std::string TaskManager::getPasswordHash() const {
  std::shared_lock lock(passwordMu_);
  return passwordHash_;
}

void TaskManager::setPasswordHash(std::string hash) {
  std::unique_lock lock(passwordMu_);
  passwordHash_ = std::move(hash);
}

void TaskManager::notifyEvent(std::string type, const std::shared_ptr<ForwardTask>& task,
                              std::string message) {
  if (!settings_.sseEnabled) return;
  std::optional<TaskInfo> snapshot;
  if (task) snapshot = task->eventSnapshot();
  offerEvent(std::make_shared<const TaskEvent>(
      TaskEvent{std::move(type), clock_(), std::move(snapshot), std::move(message)}));
}

void TaskManager::offerEvent(TaskEventPtr event) { eventChannel_.tryPush(std::move(event)); }

void TaskManager::addSubscriber(const std::shared_ptr<SSEClient>& client) {
  std::lock_guard lock(sseMu_);
  sseClients_[client->id] = client;
}

void TaskManager::removeSubscriber(const std::string& id) {
  std::lock_guard lock(sseMu_);
  sseClients_.erase(id);
}

std::size_t TaskManager::subscriberCount() const {
  std::lock_guard lock(sseMu_);
  return sseClients_.size();
}

void TaskManager::cancelShutdownCtx() {
  shutdownRequested_.store(true);
  eventChannel_.close();
}

void TaskManager::eventDispatcher() {
  std::vector<std::shared_ptr<SSEClient>> subscribers;
  while (!shutdownRequested_.load()) {
    auto event = eventChannel_.pop();
    if (!event || shutdownRequested_.load()) return;
    // Copy the subscriber list under the lock and offer outside it; a full queue drops for that one alone.
    {
      std::lock_guard lock(sseMu_);
      subscribers.clear();
      for (const auto& [id, client] : sseClients_) subscribers.push_back(client);
    }
    for (const auto& client : subscribers) client->channel.tryPush(*event);
    subscribers.clear();
  }
}

}  // namespace pf
