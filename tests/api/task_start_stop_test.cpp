#include "api/task_start_stop.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <ifaddrs.h>
#endif

#include "api/task_handlers.h"
#include "common/interfaces.h"
#include "forward/closing_ports.h"
#include "forward/engine_fixture.h"
#include "forward/task_runtime.h"
#include "tasks/task_file.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using test::kStartOk;
using test::kStopOk;

class TaskStartStopTest : public test::EngineTest {};

std::string fail(const std::string& message) { return "{\"success\":false,\"message\":\"" + message + "\"}\n"; }

// Catches wrong answers to refused starts and stops, and refusals that change anything.
TEST_F(TaskStartStopTest, RefusalsTable) {
  test::TcpServer target(test::echo);
  auto port = test::freeTcpUdpPort();
  addTask("a", port, {target.address()});
  addTask("b", port, {target.address()});
  EXPECT_EQ(start("missing"), fail("任务不存在"));
  EXPECT_EQ(stop("a"), fail("任务未运行"));
  ASSERT_EQ(start("a"), kStartOk);
  EXPECT_EQ(start("a"), fail("任务已在运行"));
  EXPECT_EQ(start("b"), fail("端口 " + std::to_string(port) + " 已被其他任务使用"));
  EXPECT_EQ(manager_->registry().findTask("b")->info().Status, TaskStatus::Stopped);
  EXPECT_EQ(stop("a"), kStopOk);
  EXPECT_EQ(stop("a"), fail("任务未运行"));
  EXPECT_EQ(start("b"), kStartOk);

  HttpRequest get{http::verb::get, "/api/task/start", 11};
  get.body() = R"({"id":"b"})";
  EXPECT_EQ(handleStartTask(*api_, RequestContext{get}).response.body(), fail("方法不允许"));
  HttpRequest bad{http::verb::post, "/api/task/stop", 11};
  bad.body() = R"({"id":5})";
  EXPECT_EQ(handleStopTask(*api_, RequestContext{bad}).response.body(), fail("参数错误"));
}

// Catches a second start slipping in while a start is under way.
TEST_F(TaskStartStopTest, OverlappingStartIsRefused) {
  auto port = test::freeTcpUdpPort();
  auto task = addTask("a", port, {"127.0.0.1:1"});
  ASSERT_TRUE(task->markStarting());
  EXPECT_EQ(start("a"), fail("任务已在运行"));
  EXPECT_EQ(task->currentRun(), nullptr);
}

// Catches a partial start reported as a failure, or a failed side not named.
TEST_F(TaskStartStopTest, OnlyUdpFailsStillRuns) {
  test::TcpServer target(test::echo);
  auto port = test::freeTcpUdpPort();
  test::UdpEcho holder(true, port);  // another program holds the UDP port
  auto task = addTask("a", port, {target.address()});
  ASSERT_EQ(start("a"), kStartOk);
  const TaskInfo info = task->info();
  EXPECT_EQ(info.Status, TaskStatus::Running);
  EXPECT_TRUE(info.ErrorMessage.starts_with("UDP启动失败: ")) << info.ErrorMessage;
  EXPECT_TRUE(waitForOutput("⚠ [name-a] UDP启动失败，TCP正常"));
  int fd = test::connectTcp(port);
  ASSERT_TRUE(test::sendAll(fd, "hi", 2));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(test::readToEnd(fd), "hi");
  test::closeSocket(fd);
}

// Catches a start with both sides failed that leaves anything running or reports success.
TEST_F(TaskStartStopTest, BothSidesFailGivesError) {
  auto port = test::freeTcpUdpPort();
  int tcpHolder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ASSERT_EQ(::bind(tcpHolder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(tcpHolder, 1);
  test::UdpEcho udpHolder(true, port);
  auto task = addTask("a", port, {"127.0.0.1:9"});
  auto sub = std::make_shared<SSEClient>("s");
  manager_->events().addSubscriber(sub);
  std::string answer = start("a");
  EXPECT_NE(answer.find("\"success\":false,\"message\":\"TCP: listen tcp 0.0.0.0:" + std::to_string(port)), std::string::npos)
      << answer;
  EXPECT_NE(answer.find(", UDP: listen udp 0.0.0.0:"), std::string::npos) << answer;
  EXPECT_EQ(task->info().Status, TaskStatus::Error);
  EXPECT_TRUE(task->currentRun()->cancelled());
  EXPECT_TRUE(waitForOutput("❌ [name-a] 启动失败: TCP和UDP都失败"));
  EXPECT_TRUE(test::waitFor([&] {
    while (auto e = sub->channel.tryPop()) {
      if ((*e)->Type == "status") return (*e)->Message == "启动失败";
    }
    return false;
  }));
  EXPECT_EQ(stop("a"), fail("任务未运行"));
  test::closeSocket(tcpHolder);
}

// Catches a task that forwards to its own listener: every client would open a relay to
// itself, and those relays more, until the descriptors run out.
TEST_F(TaskStartStopTest, TargetOnOwnListenerIsRefused) {
  auto port = test::freeTcpUdpPort();
  const std::string own = std::to_string(port);
  std::vector<std::vector<std::string>> looping = {
      {"127.0.0.1:" + own}, {"localhost:" + own}, {"127.0.0.2:" + own}, {"0.0.0.0:" + own},
      {":" + own},          {"[::1]:" + own},     {"[::ffff:127.0.0.1]:" + own},
      {"127.0.0.1:1", "127.0.0.1:" + own}, {"127.0.0.1:000" + own}};
  // An address of one of this machine's interfaces, where it has one besides loopback.
#ifdef _WIN32
  for (const auto& i : interfaceAddresses()) {
    if (i.address.is_v4() && !i.address.is_loopback()) {
      looping.push_back({i.address.to_string() + ":" + own});
      break;
    }
  }
#else
  // A scope id names an interface of this machine; the address stays loopback.
  looping.push_back({"[::1%lo]:" + own});
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      if (std::string(text).rfind("127.", 0) != 0) {
        looping.push_back({std::string(text) + ":" + own});
        break;
      }
    }
    ::freeifaddrs(list);
  }
#endif
  for (const auto& targets : looping) {
    auto task = addTask("a", port, targets);
    EXPECT_EQ(start("a"), fail("目标地址不能是任务自身的监听端口")) << targets.back();
    const TaskInfo info = task->info();
    EXPECT_EQ(info.Status, TaskStatus::Error) << targets.back();
    EXPECT_EQ(info.ErrorMessage, "目标地址不能是任务自身的监听端口");
    EXPECT_EQ(task->currentRun(), nullptr) << "nothing of the run may start";
    EXPECT_LT(test::connectTcp(port, false, 300), 0) << targets.back();
  }
  EXPECT_TRUE(waitForOutput("❌ [name-a] 启动失败: 目标地址不能是任务自身的监听端口"));

  // Another port on a local address is no loop.
  addTask("b", port, {"127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1)});
  EXPECT_EQ(start("b"), kStartOk);
  EXPECT_EQ(stop("b"), kStopOk);
}

// Catches an edit that lands while a start is under way: the start opened its listeners on the
// old port after the edit, and the record showed the task running on the new one. The edit
// waits for the start's outcome and then stops the run, as it does for a running task.
TEST_F(TaskStartStopTest, EditDuringAStartWaitsAndStopsTheRun) {
  test::TcpServer target(test::echo);
  const auto oldPort = test::freeTcpUdpPort();
  auto newPort = test::freeTcpUdpPort();
  for (int i = 0; i < 10 && newPort == oldPort; ++i) newPort = test::freeTcpUdpPort();
  ASSERT_NE(oldPort, newPort);
  auto task = addTask("a", oldPort, {target.address()});
  // The start waits at its listener while the port counts as closing from an earlier run.
  ClosingPorts::begin(oldPort);
  std::string started;
  std::thread starting([&] { started = start("a"); });
  ASSERT_TRUE(test::waitFor([&] { return task->state().starting; }));
  TaskOutcome edited;
  std::thread editing([&] {
    edited = manager_->changes().updateTask(
        TaskEdit{"a", "name-a", std::to_string(newPort), target.address(), {}, target.address()});
  });
  // Time for the edit to arrive while the start still waits.
  std::this_thread::sleep_for(300ms);
  ClosingPorts::end(oldPort);
  starting.join();
  editing.join();

  EXPECT_EQ(started, kStartOk);
  EXPECT_TRUE(edited.success) << edited.message;
  EXPECT_EQ(edited.message, "任务更新成功，任务已停止，请手动启动");
  const TaskInfo info = task->info();
  EXPECT_EQ(info.Status, TaskStatus::Stopped);
  EXPECT_EQ(info.ListenPort, std::to_string(newPort));
  ClosingPorts::waitIdle(oldPort, 2000ms);
  EXPECT_LT(test::connectTcp(oldPort, false, 300), 0) << "the old port still listens";
  ASSERT_EQ(start("a"), kStartOk);
  int fd = test::connectTcp(newPort);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test::sendAll(fd, "ping", 4));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(test::readToEnd(fd), "ping");
  test::closeSocket(fd);
}

// Catches a start without its log line and event, or counters that survive a restart.
TEST_F(TaskStartStopTest, StartResetsCountersAndAnnounces) {
  test::TcpServer target(test::echo);
  auto port = test::freeTcpUdpPort();
  auto task = addTask("a", port, {target.address()});
  task->traffic()->BytesRecv = 99;
  task->traffic()->TCPConnections = 3;
  auto sub = std::make_shared<SSEClient>("s");
  manager_->events().addSubscriber(sub);
  ASSERT_EQ(start("a"), kStartOk);
  EXPECT_EQ(task->traffic()->BytesRecv, 0);
  EXPECT_EQ(task->traffic()->TCPConnections, 0);
  EXPECT_TRUE(task->info().StartTime.has_value());
  EXPECT_TRUE(waitForOutput("▶ [name-a] 任务启动: :" + std::to_string(port) + " -> " + target.address()));
  EXPECT_TRUE(waitForOutput("💚 [name-a] 健康检查已启动 (间隔: 10s)"));
  TaskEventPtr status;
  ASSERT_TRUE(test::waitFor([&] {
    while (auto e = sub->channel.tryPop()) {
      if ((*e)->Type == "status") status = *e;
    }
    return status != nullptr;
  }));
  EXPECT_EQ(status->Message, "任务已启动");
  EXPECT_EQ(status->Task->Status, TaskStatus::Running);
  EXPECT_EQ(stop("a"), kStopOk);
  EXPECT_TRUE(waitForOutput("⏹ [name-a] 任务停止"));
}

// Catches the pool and multi-target announcements going to the wrong tasks.
TEST_F(TaskStartStopTest, PoolOnlyForSingleTargetTasks) {
  Settings s;
  s.connPoolEnabled = true;
  s.connPoolSize = 4;
  s.enableHealthCheck = false;
  build(s);
  auto p1 = test::freeTcpUdpPort();
  auto single = addTask("single", p1, {"127.0.0.1:7"});
  ASSERT_EQ(start("single"), kStartOk);
  EXPECT_TRUE(waitForOutput("🔗 [name-single] 连接池已启用 (大小: 4)"));
  EXPECT_NE(single->currentRun()->connPool(), nullptr);
  auto p2 = test::freeTcpUdpPort();
  auto multi = addTask("multi", p2, {"127.0.0.1:7", "127.0.0.1:8", "127.0.0.1:9"});
  ASSERT_EQ(start("multi"), kStartOk);
  EXPECT_TRUE(waitForOutput("🔄 [name-multi] 多目标负载均衡模式 (3个目标)"));
  EXPECT_EQ(multi->currentRun()->connPool(), nullptr);
  EXPECT_EQ(countOutput("健康检查已启动"), 0u);
}

// Catches a shutdown that leaves tasks running, relays open, or the file unsaved.
TEST_F(TaskStartStopTest, ShutdownStopsAllRunningTasks) {
  test::TcpServer target([](int fd) { test::readToEnd(fd); });
  std::vector<int> clients;
  for (const char* id : {"a", "b", "c"}) {
    auto port = test::freeTcpUdpPort();
    addTask(id, port, {target.address()});
    ASSERT_EQ(start(id), kStartOk);
    clients.push_back(test::connectTcp(port));
  }
  addTask("idle", test::freeTcpUdpPort(), {target.address()});
  ASSERT_TRUE(test::waitFor([&] { return manager_->runs().globalConns() == 3; }));
  EXPECT_FALSE(manager_->Shutdown(5s).has_value());
  for (auto& task : manager_->registry().listTasks()) EXPECT_EQ(task->info().Status, TaskStatus::Stopped) << task->id();
  for (int fd : clients) {
    EXPECT_TRUE(test::sawClose(fd));
    test::closeSocket(fd);
  }
  EXPECT_TRUE(test::waitFor([&] { return manager_->runs().globalConns() == 0; }));
  auto saved = readWholeFile(dir_ / "tasks.json");
  ASSERT_TRUE(saved);
  for (const char* id : {"\"a\"", "\"b\"", "\"c\"", "\"idle\""}) EXPECT_NE(saved->find(id), std::string::npos);
  EXPECT_NE(console_.err().find("✅ 优雅关闭完成"), std::string::npos);
}

// Catches a task and its run keeping each other alive: once the task is deleted and its
// relays have ended, nothing may hold either of them (nor its health checker's report).
TEST_F(TaskStartStopTest, DeletedTaskAndItsRunAreFreed) {
  test::TcpServer target(test::echo);
  auto port = test::freeTcpUdpPort();
  std::weak_ptr<ForwardTask> task = addTask("a", port, {target.address()});
  ASSERT_EQ(start("a"), kStartOk);
  std::weak_ptr<TaskRuntime> run = task.lock()->currentRun();
  int client = test::connectTcp(port);
  ASSERT_TRUE(test::waitFor([&] { return manager_->runs().globalConns() == 1; }));
  ASSERT_EQ(stop("a"), kStopOk);
  EXPECT_EQ(call(handleDeleteTask, "a"), "{\"success\":true,\"message\":\"任务已删除\"}\n");
  EXPECT_TRUE(test::sawClose(client));
  test::closeSocket(client);
  EXPECT_TRUE(test::waitFor([&] { return task.expired() && run.expired(); }));
  EXPECT_EQ(manager_->runs().globalConns(), 0);
}

// Catches a zero shutdown limit that is not reported as a time-out.
TEST_F(TaskStartStopTest, ZeroShutdownLimitTimesOut) {
  auto error = manager_->Shutdown(0s);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "context deadline exceeded");
  EXPECT_NE(console_.err().find("⚠️ 关闭超时"), std::string::npos);
}

}  // namespace
}  // namespace pf
