#include "cmd/server_loop.h"

#include <fmt/format.h>

namespace pf {

namespace {
constexpr const char* kEqualsLine = "===========================================";
}

ServerLoop::ServerLoop(TaskManager& manager, const Router& router, PanelRuntime& runtime,
                       RestartChannel& restartChannel, Hooks hooks, PanelListen listen)
    : manager_(manager),
      router_(router),
      runtime_(runtime),
      restartChannel_(restartChannel),
      hooks_(std::move(hooks)),
      listen_(std::move(listen)) {
  // One watcher for the life of the loop: it acts on whatever instance is installed
  // when a message comes, so a pass that failed leaves no waiting thread behind.
  watcher_ = std::thread([this] { restartWatcher(); });
}

// The watcher leaves its loop only when `pop` yields nothing, so the channel must be closed before
// the join.
ServerLoop::~ServerLoop() {
  stop();
  restartChannel_.close();
  watcher_.join();
}

void ServerLoop::stop() {
  stopped_ = true;
  sleepCv_.notify_all();
  shutdownPanel(std::chrono::seconds(0));
}

void ServerLoop::sleepUnlessStopped(Duration d) {
  std::unique_lock lock(sleepMu_);
  sleepCv_.wait_for(lock, d, [&] { return stopped_.load(); });
}

void ServerLoop::shutdownPanel(Duration limit) {
  std::lock_guard lock(serverMu_);
  if (panelServer_) panelServer_->shutdown(limit);
}

std::uint16_t ServerLoop::servingPort() {
  std::lock_guard lock(serverMu_);
  return panelServer_ ? panelServer_->boundPort() : 0;
}

// The port in the message is only logged. The next pass reads the stored one, so it must be stored
// before the message is sent.
void ServerLoop::restartWatcher() {
  while (auto port = restartChannel_.pop()) {
    manager_.console().diag(fmt::format("🔄 收到重启信号，准备切换到端口: {}\n", *port));
    manager_.activity().addLog(fmt::format("🔄 正在切换到新端口: {}", *port));
    shutdownPanel(hooks_.restartLimit);
  }
}

void ServerLoop::run() {
  Console& console = manager_.console();
  ActivityLog& activity = manager_.activity();
  while (!stopped_) {
    std::string port = manager_.panelState().getWebPort();
    // A panel on loopback only has no outside address worth a look-up.
    std::string outside =
        hooks_.getLocalIP && listen_.reachableFromOutside() ? hooks_.getLocalIP() : std::string();
    const std::string scheme = listen_.scheme();
    const std::string local = fmt::format("{}://{}:{}", scheme, listen_.localHost(), port);

    activity.addLog(kEqualsLine);
    activity.addLog("端口转发工具 - 多任务管理版本");
    activity.addLog(kEqualsLine);
    activity.addLog(fmt::format("控制面板: {}", local));
    if (!outside.empty()) activity.addLog(fmt::format("外网访问: {}://{}:{}", scheme, outside, port));
    if (listen_.secure()) activity.addLog(fmt::format("证书指纹(SHA-256): {}", listen_.fingerprint));
    activity.addLog(fmt::format("启动时间: {}", formatDateTime(manager_.now())));
    activity.addLog(kEqualsLine);

    console.out(kEqualsLine);
    console.out("🚀 端口转发工具 - 多任务管理版本");
    console.out(kEqualsLine);
    console.out(fmt::format("📱 本地访问: {}\n", local));
    if (!outside.empty()) console.out(fmt::format("🌐 外网访问: {}://{}:{}\n", scheme, outside, port));
    if (listen_.secure()) console.out(fmt::format("🔒 证书指纹(SHA-256): {}\n", listen_.fingerprint));
    console.out(kEqualsLine);

    if (!browserOpened_) {
      browserOpened_ = true;
      if (hooks_.openBrowser) {
        std::string url = local;
        std::thread([open = hooks_.openBrowser, url] {
          std::this_thread::sleep_for(std::chrono::seconds(1));
          open(url);
        }).detach();
      }
    }

    std::shared_ptr<PanelServer> server;
    {
      std::lock_guard lock(serverMu_);
      server = std::make_shared<PanelServer>(runtime_, router_, port, PanelLimits{}, listen_);
      panelServer_ = server;
    }
    if (stopped_) break;
    auto error = server->serve();
    if (!error) {
      console.diag("✅ HTTP服务器已优雅关闭");
      activity.addLog("✅ HTTP服务器已优雅关闭");
    } else {
      console.diag(fmt::format("❌ HTTP服务器错误: {}\n", *error));
      sleepUnlessStopped(hooks_.retryPause);
    }
  }
}

}  // namespace pf
