#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/bounded_queue.h"
#include "common/failure.h"
#include "forward/slots.h"
#include "logging/console.h"
#include "settings/settings.h"
#include "tasks/forward_task.h"
#include "tasks/session_store.h"
#include "tasks/task_event.h"
#include "tasks/task_runs.h"

namespace pf {

class RateLimiter;
class TaskRuntime;
class Workers;

// The panel's port until the operator chooses another.
inline constexpr const char* kDefaultWebPort = "9999";

// The whole process state: the task registry and each task's life (start, stop, stop-all,
// shutdown), the activity log, the panel port and password, the sessions, the global
// connection count and the live events.
//
// Lock order, the same everywhere: the task file's save lock, then the registry's `mu`,
// then one task's `mu`, then a run's own locks; `logMu` is innermost. `webPortMu`,
// `passwordMu` and the sessions' lock are held alone around their one field.
class TaskManager {
 public:
  struct Options {
    std::filesystem::path configPath = "tasks.json";
    Console* console = nullptr;  // the process console when null
    std::function<SysTime()> clock = [] { return std::chrono::system_clock::now(); };
    // The loops that carry the tasks' traffic; a manager without them cannot start a task.
    Workers* workers = nullptr;
  };
  explicit TaskManager(const Settings& settings);
  TaskManager(const Settings& settings, Options options);
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  const Settings& settings() const { return settings_; }
  Console& console() { return *console_; }
  const std::filesystem::path& configPath() const { return configPath_; }
  SysTime now() const { return clock_(); }
  // When the manager (and so the process) started.
  std::chrono::steady_clock::time_point startedAt() const { return startedAt_; }

  // The registry. Each call takes the registry's lock itself.
  std::shared_ptr<ForwardTask> findTask(const std::string& id) const;
  std::vector<std::shared_ptr<ForwardTask>> listTasks() const;
  std::size_t taskCount() const;
  // Calls `visit` for every task while holding the registry's shared lock, so that the visits
  // see one state of the registry; `visit` may take the task's own lock.
  void visitTasks(const std::function<void(const ForwardTask&)>& visit) const;
  // Puts a task in under its own id as it was saved, replacing one of that id; no checks.
  void restoreTask(std::shared_ptr<ForwardTask> task);

  // A new stopped task: given a fresh id (`task_<clock>`; in a batch `task_<clock>_<position>`)
  // unless another task listens on its port, whose name is then the answer and nothing changes.
  // Logs nothing and does not save.
  std::optional<std::string> addTask(const std::shared_ptr<ForwardTask>& task,
                                     std::optional<std::size_t> batchPosition = std::nullopt);
  // The connection limit of each new or loaded task: the setting, within what a task holds.
  std::int32_t taskConnLimit() const;
  // A new task from the panel: added as above with the task limit of the settings, then
  // logged (its targets shown as `targetsText`), saved and announced.
  TaskOutcome createTask(const std::shared_ptr<ForwardTask>& task, const std::string& targetsText);
  // Each entry added on its own, as `createTask` does; one save at the end.
  BatchOutcome createTasks(std::vector<BatchEntry> entries);
  // Renames, moves or retargets a task, stopping it first if it runs; logs and saves.
  TaskOutcome updateTask(const TaskEdit& edit);
  // Removes a task that is neither running nor being started; logs, saves and announces.
  TaskOutcome deleteTask(const std::string& id);

  // One activity line: stamped, kept (bounded), printed and offered as a "log" event.
  void addLog(std::string_view message);
  std::vector<std::string> copyLogs() const;

  std::string getWebPort() const;
  void setWebPort(std::string port);
  std::string getPasswordHash() const;
  void setPasswordHash(std::string hash);

  SessionStore& sessions() { return sessions_; }
  const SessionStore& sessions() const { return sessions_; }

  // Starts the task's TCP and UDP sides; fails when both fail.
  TaskOutcome startTask(const std::string& id);
  TaskOutcome stopTask(const std::string& id);
  // Stops every running task, each on its own thread, and waits for all of them.
  void stopAllTasks();

  // Connections and sessions open over all tasks.
  std::int32_t globalConns() const { return connections_.count.load(std::memory_order_relaxed); }

  // Live events. Producers never wait; a full queue drops the event.
  void notifyEvent(std::string type, const std::shared_ptr<ForwardTask>& task, std::string message);
  void addSubscriber(const std::shared_ptr<SSEClient>& client);
  void removeSubscriber(const std::string& id);
  std::size_t subscriberCount() const;
  // Events waiting for the dispatcher.
  std::size_t queuedEvents() const { return eventChannel_.size(); }

  // Graceful shutdown: stops all tasks, saves and ends the dispatcher.
  // Returns the deadline's error text when the limit passed first.
  Failure Shutdown(Duration limit);
  // Ends the event dispatcher; events offered afterwards stay queued until it is full.
  void cancelShutdownCtx();
  bool shutdownRequested() const { return shutdownRequested_.load(); }

  // Serializes saves of the task file; the outermost lock of a save.
  [[nodiscard]] std::unique_lock<std::mutex> holdSaves() { return std::unique_lock(saveMu_); }

 private:
  // Builds the task's next run under its lock: fresh counters, limiter, pool, checker, policies.
  std::shared_ptr<TaskRuntime> prepareRun(const std::shared_ptr<ForwardTask>& task);
  void eventDispatcher();
  void offerEvent(TaskEventPtr event);

  const Settings settings_;
  Console* console_;
  std::filesystem::path configPath_;
  std::function<SysTime()> clock_;
  Workers* workers_;
  GlobalConnections connections_;
  std::shared_ptr<RateLimiter> globalRateLimiter_;
  const std::chrono::steady_clock::time_point startedAt_ = std::chrono::steady_clock::now();

  std::unordered_map<std::string, std::shared_ptr<ForwardTask>> tasks_;
  mutable std::shared_mutex mu_;
  std::mutex saveMu_;
  SessionStore sessions_;
  BoundedQueue<TaskEventPtr> eventChannel_{kEventQueueCapacity};

  std::deque<std::string> logs_;
  mutable std::mutex logMu_;
  std::string webPort_ = kDefaultWebPort;
  mutable std::shared_mutex webPortMu_;
  std::string passwordHash_;
  mutable std::shared_mutex passwordMu_;

  std::unordered_map<std::string, std::shared_ptr<SSEClient>> sseClients_;
  mutable std::mutex sseMu_;
  std::atomic<bool> shutdownRequested_{false};
  std::thread dispatcher_;
  // Goes on after a shutdown time-out; joined by the destructor.
  std::thread shutdownWorker_;
};

}  // namespace pf
