#pragma once
#include <gtest/gtest.h>

#include "api/api_context.h"
#include "api/task_start_stop.h"
#include "forward/loopback.h"
#include "forward/loop/workers.h"
#include "tasks/task_manager.h"
#include "test_support.h"

namespace pf::test {

// A port free for both TCP and UDP on this host at the moment of the call.
inline std::uint16_t freeTcpUdpPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int t = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::uint16_t port = boundPort(t);
    int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_port = htons(port);
    bool udpFree = ::bind(u, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
    closeSocket(t);
    closeSocket(u);
    if (udpFree) return port;
  }
  return 0;
}

// A task manager with two workers and the start/stop endpoints, all in process.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() = default;
#ifdef __linux__
  // Loops on epoll alone (Never) or on io_uring where the kernel has it.
  explicit EngineTest(EventLoop::RingUse ringUse) : workers_(2, ringUse) {}
#endif

  void SetUp() override { build(Settings{}); }

  // Rebuilds the manager with `s` (the console and workers stay).
  void build(Settings s) {
    manager_.reset();
    settings_ = s;
    TaskManager::Options options{
        .configPath = dir_ / "tasks.json", .console = &console_.console(), .workers = &workers_};
    if (clock_) options.clock = clock_;
    manager_ = std::make_unique<TaskManager>(s, std::move(options));
    api_ = std::make_unique<ApiContext>(ApiContext{*manager_, workers_, restart_});
  }

  void TearDown() override {
    manager_->runs().stopAllTasks();
    // No relay may still be running when the manager goes, and the task runs it frees hold
    // sockets and timers of the loops: stop the loops, free the manager, then the loops.
    workers_.stop();
    api_.reset();
    manager_.reset();
  }

  std::shared_ptr<ForwardTask> addTask(const std::string& id, std::uint16_t port,
                                       std::vector<std::string> targets,
                                       std::int32_t maxConns = 10000, std::int64_t rateLimit = 0,
                                       TaskLimits limits = {}, ProxyMode proxy = ProxyMode::Follow) {
    TaskInfo info;
    info.ID = id;
    info.Name = "name-" + id;
    info.ListenPort = std::to_string(port);
    info.TargetAddr = targets.empty() ? std::string() : targets.front();
    if (targets.size() > 1) info.TargetAddrs = targets;
    info.MaxConns = maxConns;
    info.RateLimit = rateLimit;
    info.Limits = std::move(limits);
    info.Proxy = proxy;
    auto task = std::make_shared<ForwardTask>(info);
    manager_->registry().restoreTask(task);
    return task;
  }

  std::string call(HttpReply (*handler)(ApiContext&, const RequestContext&), const std::string& id) {
    HttpRequest req{http::verb::post, "/api/task/x", 11};
    req.body() = R"({"id":")" + id + "\"}";
    RequestContext ctx{req};
    return handler(*api_, ctx).response.body();
  }
  std::string start(const std::string& id) { return call(handleStartTask, id); }
  std::string stop(const std::string& id) { return call(handleStopTask, id); }

  // Waits until `text` appears on the captured standard output.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return waitFor([&] { return console_.out().find(text) != std::string::npos; }, limit);
  }
  std::size_t countOutput(const std::string& text) {
    std::string out = console_.out();
    std::size_t n = 0;
    for (auto p = out.find(text); p != std::string::npos; p = out.find(text, p + 1)) ++n;
    return n;
  }

  TempDir dir_;
  CapturedConsole console_;
  RestartChannel restart_{1};
  Settings settings_;
  // The managers' clock when set; the system's otherwise.
  std::function<SysTime()> clock_;
  // Outlives the manager: the task runs hold sockets and timers of these loops.
  Workers workers_{2};
  std::unique_ptr<TaskManager> manager_;
  std::unique_ptr<ApiContext> api_;
};

inline const std::string kStartOk = "{\"success\":true,\"message\":\"任务启动成功\"}\n";
inline const std::string kStopOk = "{\"success\":true,\"message\":\"任务已停止\"}\n";

}  // namespace pf::test
