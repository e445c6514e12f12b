#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "api/api_context.h"
#include "api/router.h"
#include "cmd/panel_server.h"
#include "common/bounded_queue.h"
#include "tasks/task_manager.h"

namespace pf {

// Serves the panel on the manager's current port, pass after pass: a restart
// message or a failure ends a pass and the next one serves whatever port is
// stored then.
class ServerLoop {
 public:
  struct Hooks {
    std::function<std::string()> getLocalIP;
    std::function<void(const std::string& url)> openBrowser;
    Duration retryPause = std::chrono::seconds(5);
    Duration restartLimit = std::chrono::seconds(3);
  };
  // `listen` (address, HTTPS) holds for every pass: a port move keeps it.
  ServerLoop(TaskManager& manager, const Router& router, PanelRuntime& runtime,
             RestartChannel& restartChannel, Hooks hooks, PanelListen listen = {});
  ~ServerLoop();

  // Runs passes until `stop` is called (the process itself never calls it).
  void run();
  // Ends `run` after its current pass; used by tests.
  void stop();
  // Gracefully shuts the installed instance down, if any.
  void shutdownPanel(Duration limit);
  // The port the installed instance is bound to, 0 when none.
  std::uint16_t servingPort();

 private:
  void restartWatcher();
  void sleepUnlessStopped(Duration d);

  TaskManager& manager_;
  const Router& router_;
  PanelRuntime& runtime_;
  RestartChannel& restartChannel_;
  Hooks hooks_;
  const PanelListen listen_;

  std::mutex serverMu_;
  std::shared_ptr<PanelServer> panelServer_;
  bool browserOpened_ = false;

  std::atomic<bool> stopped_{false};
  std::mutex sleepMu_;
  std::condition_variable sleepCv_;
  std::thread watcher_;
};

}  // namespace pf
