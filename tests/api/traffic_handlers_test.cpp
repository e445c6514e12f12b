#include "api/traffic_handlers.h"

#include <gtest/gtest.h>

#include "api/manual_clock.h"
#include "api/panel_harness.h"
#include "tasks/idle_task.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using test::ManualClock;
using test::PanelHarness;
using test::restoreIdleTask;

// Catches routes answering outside the envelope or the guard, and refusals without the panel's
// messages: a wrong method, a missing or unknown range, an unknown task, a bad encoding.
TEST(TrafficRoutes, RefusalsCarryThePanelsMessages) {
  PanelHarness panel;
  restoreIdleTask(panel.manager(), "t1", "20001");
  const auto unauthenticated = panel.request("GET", "/api/traffic/totals");
  ASSERT_TRUE(unauthenticated);
  const auto guardAnswer = panel.request("GET", "/api/stats");
  EXPECT_EQ(unauthenticated->body, guardAnswer->body);
  EXPECT_EQ(unauthenticated->response.result_int(), guardAnswer->response.result_int());
  ASSERT_TRUE(panel.login());

  const struct {
    const char* what;
    const char* method;
    const char* target;
    const char* message;
  } refusals[] = {
      {"POST history", "POST", "/api/traffic/history?range=24h", "方法不允许"},
      {"POST totals", "POST", "/api/traffic/totals", "方法不允许"},
      {"no range", "GET", "/api/traffic/history?id=t1", "参数错误"},
      {"unknown range", "GET", "/api/traffic/history?range=7d", "参数错误"},
      {"range in another case", "GET", "/api/traffic/history?range=24H", "参数错误"},
      {"broken encoding", "GET", "/api/traffic/history?range=24h&id=%zz", "参数错误"},
      {"cut encoding", "GET", "/api/traffic/history?range=%2", "参数错误"},
      {"unknown task", "GET", "/api/traffic/history?id=nope&range=31d", "任务不存在"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    const auto answer = panel.call(r.method, r.target);
    EXPECT_EQ(answer, (nlohmann::ordered_json{{"success", false}, {"message", r.message}}));
  }
}

// Catches series in the wrong unit or order, the process series not answering for "_all" or an
// empty id, and totals missing a task or the month's use.
TEST(TrafficRoutes, SeriesAndTotalsAsSampled) {
  ManualClock clock;
  PanelHarness panel(Settings{}, clock.function());
  auto task = restoreIdleTask(panel.manager(), "t1", "20001");
  restoreIdleTask(panel.manager(), "t2", "20002");
  ASSERT_TRUE(panel.login());
  // Seen once before its traffic, as a run's start does.
  panel.manager().traffic().sampleNow();
  task->traffic()->BytesRecv = 300;
  task->traffic()->BytesSent = 4000;
  task->traffic()->TCPConnections = 2;
  task->traffic()->tcpOpened = 2;
  panel.manager().traffic().sampleNow();
  clock.set(1min);
  task->traffic()->BytesRecv = 301;
  panel.manager().traffic().sampleNow();

  // 2026-01-02 03:04:00 and 03:05:00 UTC.
  const std::int64_t first = 1767323040;
  const auto expected = nlohmann::ordered_json::parse(R"({"success":true,"message":"","data":{
      "id":"t1","range":"24h","step":60,"time":[1767323040,1767323100],"in":[300,1],"out":[4000,0],
      "peak":[2,2]}})");
  EXPECT_EQ(panel.call("GET", "/api/traffic/history?id=t1&range=24h"), expected);
  for (const char* target : {"/api/traffic/history?range=24h&id=_all", "/api/traffic/history?range=24h&id=",
                             "/api/traffic/history?range=24h"}) {
    SCOPED_TRACE(target);
    auto process = panel.call("GET", target);
    EXPECT_EQ(process["data"]["id"], "_all");
    EXPECT_EQ(process["data"]["in"], expected["data"]["in"]);
    EXPECT_EQ(process["data"]["peak"], expected["data"]["peak"]);
  }
  const auto days = panel.call("GET", "/api/traffic/history?id=t1&range=13mo")["data"];
  EXPECT_EQ(days["step"], 86400);
  EXPECT_EQ(days["time"], nlohmann::ordered_json::array({first - 3 * 3600 - 4 * 60}));
  // A task sampled without traffic has its open bucket, empty.
  const auto idle = panel.call("GET", "/api/traffic/history?id=t2&range=31d")["data"];
  EXPECT_EQ(idle["time"], nlohmann::ordered_json::array({first - 4 * 60}));
  EXPECT_EQ(idle["in"], nlohmann::ordered_json::array({0}));

  const auto totals = nlohmann::ordered_json::parse(R"({"success":true,"message":"","data":{
      "monthStart":1767225600,
      "process":{"bytesIn":301,"bytesOut":4000,"tcpConnections":2,"udpSessions":0,"monthIn":301,"monthOut":4000},
      "tasks":{
        "t1":{"bytesIn":301,"bytesOut":4000,"tcpConnections":2,"udpSessions":0,"monthIn":301,"monthOut":4000},
        "t2":{"bytesIn":0,"bytesOut":0,"tcpConnections":0,"udpSessions":0,"monthIn":0,"monthOut":0}}}})");
  auto answer = panel.call("GET", "/api/traffic/totals");
  // Tasks come in the registry's order; compare them by id.
  EXPECT_EQ(answer["data"]["process"], totals["data"]["process"]);
  EXPECT_EQ(answer["data"]["monthStart"], totals["data"]["monthStart"]);
  EXPECT_EQ(answer["data"]["tasks"]["t1"], totals["data"]["tasks"]["t1"]);
  EXPECT_EQ(answer["data"]["tasks"]["t2"], totals["data"]["tasks"]["t2"]);
  EXPECT_EQ(answer["data"]["tasks"].size(), 2u);
}

}  // namespace
}  // namespace pf
