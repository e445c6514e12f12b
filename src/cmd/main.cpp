#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "api/api_context.h"
#include "api/router.h"
#include "forward/loop/workers.h"
#include "cmd/arguments.h"
#include "cmd/browser.h"
#include "cmd/build_info.h"
#include "cmd/panel_listen.h"
#include "cmd/panel_server.h"
#include "cmd/public_ip.h"
#include "cmd/routes.h"
#include "cmd/server_loop.h"
#include "cmd/signals.h"
#include "cmd/startup.h"
#include "cmd/usage.h"
#include "settings/settings.h"
#include "tasks/task_manager.h"

int main(int argc, char** argv) {
  using namespace pf;
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  const Arguments command = parseArguments(args);
  switch (command.action) {
    case Arguments::Action::version:
      std::fputs(versionText().c_str(), stdout);
      return 0;
    case Arguments::Action::help:
      std::fputs(usageText().c_str(), stdout);
      return 0;
    case Arguments::Action::refuse:
      std::fprintf(stderr, "portfwd: unknown argument: %s\n\n%s", command.refused.c_str(),
                   usageText().c_str());
      return kUsageExitCode;
    case Arguments::Action::run:
      break;
  }

  // Before any thread exists, so every thread inherits the mask and only the watcher sees the signals.
  blockExitSignals();

  Settings settings = loadSettings();
  auto descriptorNote = fitConnectionLimitToDescriptors(settings);
  static Workers workers;
  static TaskManager manager(
      settings, TaskManager::Options{.workers = &workers, .listenerDescriptors = listenerDescriptorBudget()});
  static RestartChannel restartChannel(1);
  if (descriptorNote) manager.console().diag(*descriptorNote);

  manager.taskFile().load();
  manager.traffic().load();
  manager.traffic().startSampling();
  logConfiguration(manager);
  // Checked before anything listens: a wrong address or TLS file stops the start, and the
  // panel never comes up on every address or in clear text in its place.
  ListenSetup listen = loadPanelListen(settings, std::filesystem::current_path());
  if (listen.error) {
    manager.console().diag("❌ 控制面板无法启动: " + *listen.error);
    manager.console().flush();
    std::_Exit(1);
  }
  for (const auto& note : listen.notes) manager.activity().addLog(note);

  static ApiContext api{manager, workers, restartChannel, [] { return getLocalIP(); }};
  static Router router;
  registerRoutes(router, api);

  static PanelRuntime runtime;
  ServerLoop::Hooks hooks;
  hooks.getLocalIP = [] { return getLocalIP(); };
  hooks.openBrowser = [](const std::string& url) {
    if (auto error = launchBrowser(url)) {
      manager.console().diag("无法自动打开浏览器: " + *error + "\n");
    } else {
      manager.console().diag("浏览器已自动打开: " + url + "\n");
    }
  };
  static ServerLoop loop(manager, router, runtime, restartChannel, hooks, std::move(listen.listen));

  startSignalWatcher([&settings] {
    Console& console = manager.console();
    console.diag("\n🛑 收到退出信号，开始优雅关闭...");
    if (auto error = manager.Shutdown(settings.shutdownTimeout)) {
      console.diag("⚠️ 关闭警告: " + *error + "\n");
    }
    loop.shutdownPanel(std::chrono::seconds(5));
    console.flush();
    // Threads are still running: leave without running destructors under them.
    std::_Exit(0);
  });

  loop.run();
  return 0;
}
