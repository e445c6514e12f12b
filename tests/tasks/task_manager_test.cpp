#include "tasks/task_manager.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/json_text.h"
#include "test_support.h"

namespace pf {
namespace {

Settings quietSettings() {
  Settings s;
  return s;
}

// Catches a log that grows without bound, drops the wrong end, or stops printing when it keeps nothing.
TEST(ActivityLog, KeepsOnlyTheNewestLinesButPrintsAll) {
  for (std::int64_t limit : {3, 0}) {
    test::CapturedConsole captured;
    Settings s = quietSettings();
    s.maxLogLines = limit;
    TaskManager manager(s, {.configPath = "unused.json", .console = &captured.console()});
    for (int i = 1; i <= 5; ++i) manager.activity().addLog("line " + std::to_string(i));
    auto logs = manager.activity().copyLogs();
    ASSERT_EQ(logs.size(), static_cast<std::size_t>(limit));
    for (std::size_t i = 0; i < logs.size(); ++i) {
      EXPECT_TRUE(logs[i].ends_with("] line " + std::to_string(i + 3))) << logs[i];
    }
    std::string out = captured.out();
    for (int i = 1; i <= 5; ++i) EXPECT_NE(out.find("] line " + std::to_string(i) + "\n"), std::string::npos);
  }
}

// Catches a line without its time-of-day stamp or with a wrongly shaped one.
TEST(ActivityLog, LineShapeIsClockThenMessage) {
  test::CapturedConsole captured;
  TaskManager manager(quietSettings(), {.configPath = "unused.json", .console = &captured.console()});
  manager.activity().addLog("🔧 配置加载");
  auto logs = manager.activity().copyLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(std::regex_match(logs[0], std::regex(R"(\[\d{2}:\d{2}:\d{2}\] 🔧 配置加载)"))) << logs[0];
}

// Catches a dispatcher that blocks on a full subscriber, or starves the other subscribers.
TEST(TaskEvents, FullSubscriberLosesOnlyItsOwnEvents) {
  test::CapturedConsole captured;
  TaskManager manager(quietSettings(), {.configPath = "unused.json", .console = &captured.console()});
  auto stalled = std::make_shared<SSEClient>("stalled");
  auto reading = std::make_shared<SSEClient>("reading");
  manager.events().addSubscriber(stalled);
  manager.events().addSubscriber(reading);

  std::vector<TaskEventPtr> got;
  for (int i = 0; i < 30; ++i) {
    manager.activity().addLog("event " + std::to_string(i));
    ASSERT_TRUE(test::waitFor([&] {
      while (auto e = reading->channel.tryPop()) got.push_back(*e);
      return got.size() == static_cast<std::size_t>(i + 1);
    })) << "event " << i << " never reached the reading subscriber";
  }
  EXPECT_EQ(stalled->channel.size(), kSubscriberQueueCapacity);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i]->Type, "log");
    EXPECT_FALSE(got[i]->Task.has_value());
    EXPECT_TRUE(got[i]->Message.ends_with("] event " + std::to_string(i)));
  }
  // The stalled one holds the first ten, in order.
  for (std::size_t i = 0; i < kSubscriberQueueCapacity; ++i) {
    auto e = stalled->channel.tryPop();
    ASSERT_TRUE(e);
    EXPECT_TRUE((*e)->Message.ends_with("] event " + std::to_string(i)));
  }
}

// Catches events carrying live fields beyond the snapshot, or a wrong JSON form of the event.
TEST(TaskEvents, StatusEventCarriesAReducedSnapshot) {
  test::CapturedConsole captured;
  TaskManager manager(quietSettings(), {.configPath = "unused.json", .console = &captured.console()});
  auto sub = std::make_shared<SSEClient>("s");
  manager.events().addSubscriber(sub);
  TaskInfo info;
  info.ID = "task_1";
  info.Name = "web <a>";
  info.ListenPort = "8080";
  info.TargetAddr = "127.0.0.1:80";
  info.TargetAddrs = {"127.0.0.1:80", "127.0.0.1:81"};
  info.MaxConns = 10000;
  info.RateLimit = 1 << 20;
  info.HealthStatus = "healthy";
  info.Status = TaskStatus::Running;
  auto task = std::make_shared<ForwardTask>(info);
  task->traffic()->BytesRecv = 42;
  manager.events().notifyEvent("status", task, "任务已启动");
  TaskEventPtr event;
  ASSERT_TRUE(test::waitFor([&] {
    auto e = sub->channel.tryPop();
    if (e) event = *e;
    return event != nullptr;
  }));
  auto json = eventToJson(*event);
  EXPECT_EQ(json["type"], "status");
  EXPECT_EQ(json["message"], "任务已启动");
  auto& t = json["task"];
  EXPECT_EQ(t["status"], "running");
  EXPECT_EQ(t["bytesRecv"], 42);
  EXPECT_TRUE(t["targetAddrs"].is_null());
  EXPECT_EQ(t["maxConns"], 0);
  EXPECT_EQ(t["rateLimit"], 0);
  EXPECT_EQ(t["healthStatus"], "");
  EXPECT_NE(encodeJson(json).find(R"("name":"web \u003ca\u003e")"), std::string::npos);
}

// Catches producers that wait when the event queue is full, or events made while live push is off.
TEST(TaskEvents, ProducersNeverWaitAndLivePushOffMakesNothing) {
  test::CapturedConsole captured;
  Settings off = quietSettings();
  off.sseEnabled = false;
  {
    TaskManager manager(off, {.configPath = "unused.json", .console = &captured.console()});
    manager.activity().addLog("x");
    manager.events().notifyEvent("create", nullptr, "任务已创建");
    EXPECT_EQ(manager.events().queuedEvents(), 0u);
  }
  TaskManager manager(quietSettings(), {.configPath = "unused.json", .console = &captured.console()});
  manager.events().stopDispatcher();  // nothing drains the queue any more
  for (int i = 0; i < 150; ++i) manager.events().notifyEvent("create", nullptr, "任务已创建");
  EXPECT_EQ(manager.events().queuedEvents(), kEventQueueCapacity);
}

}  // namespace
}  // namespace pf
