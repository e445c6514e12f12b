#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/failure.h"
#include "common/time_text.h"
#include "forward/slots.h"
#include "logging/console.h"
#include "settings/settings.h"
#include "tasks/activity_log.h"
#include "tasks/live_events.h"
#include "tasks/panel_state.h"
#include "tasks/task_changes.h"
#include "tasks/task_file.h"
#include "tasks/task_import.h"
#include "tasks/task_registry.h"
#include "tasks/task_runs.h"
#include "tasks/traffic/traffic_history.h"
#include "tasks/view/task_view.h"

namespace pf {

class Workers;

// The traffic history's file: "traffic.json" in the task file's folder.
std::filesystem::path trafficPathBeside(const std::filesystem::path& taskFilePath);

// The process state, one part per concern, each with its own face and locks: the task
// registry, the task runs, the panel's changes to the task list, the task file, the traffic
// history, the activity log, the panel's own state and the live events. The manager makes the parts, wires them
// together and owns the graceful shutdown.
//
// Lock order, the same everywhere: the task file's save lock or the list view's lock, then the registry's lock, then
// the traffic history's lock, then one task's lock, then a run's own locks. The activity log's lock comes after all of these;
// under it only the console's and the event queue's own locks are taken. The panel port's, the
// password's, the sessions', the API tokens' and the subscribers' locks are each held around their
// own field.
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
  Console& console() { return console_; }
  SysTime now() const { return clock_(); }
  // When the manager (and so the process) started.
  std::chrono::steady_clock::time_point startedAt() const { return startedAt_; }

  TaskRegistry& registry() { return registry_; }
  TaskRuns& runs() { return runs_; }
  TaskChanges& changes() { return changes_; }
  TaskImport& imports() { return imports_; }
  TaskFile& taskFile() { return taskFile_; }
  TrafficHistory& traffic() { return traffic_; }
  TaskView& view() { return view_; }
  ActivityLog& activity() { return activity_; }
  PanelState& panelState() { return panelState_; }
  LiveEvents& events() { return events_; }

  // Graceful shutdown: stops all tasks, saves the tasks and their traffic and ends the event
  // dispatcher.
  // Returns the deadline's error text when the limit passed first.
  Failure Shutdown(Duration limit);

 private:
  const Settings settings_;
  Console& console_;
  const std::function<SysTime()> clock_;
  const std::chrono::steady_clock::time_point startedAt_ = std::chrono::steady_clock::now();
  // Outlives the registry: the runs its tasks hold give their slots back here.
  GlobalConnections connections_;
  LiveEvents events_;
  ActivityLog activity_;
  PanelState panelState_;
  TaskRegistry registry_;
  TaskFile taskFile_;
  TrafficHistory traffic_;
  TaskView view_;
  TaskRuns runs_;
  TaskChanges changes_;
  TaskImport imports_;
  // Goes on after a shutdown time-out; joined by the destructor.
  std::thread shutdownWorker_;
};

}  // namespace pf
