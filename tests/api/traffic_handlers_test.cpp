#include "api/traffic_handlers.h"

#include <gtest/gtest.h>

#include <iostream>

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
      {"POST totals with the hour", "POST", "/api/traffic/totals?lastHour=1", "方法不允许"},
      {"hour as a word", "GET", "/api/traffic/totals?lastHour=yes", "参数错误"},
      {"hour as a count", "GET", "/api/traffic/totals?lastHour=60", "参数错误"},
      {"hour empty", "GET", "/api/traffic/totals?lastHour=", "参数错误"},
      {"hour broken encoding", "GET", "/api/traffic/totals?lastHour=%zz", "参数错误"},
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
      "process":{"bytesIn":301,"bytesOut":4000,"tcpConnections":2,"udpSessions":0,"monthIn":301,"monthOut":4000,
                 "todayIn":301,"todayOut":4000},
      "tasks":{
        "t1":{"bytesIn":301,"bytesOut":4000,"tcpConnections":2,"udpSessions":0,"monthIn":301,"monthOut":4000,
              "todayIn":301,"todayOut":4000},
        "t2":{"bytesIn":0,"bytesOut":0,"tcpConnections":0,"udpSessions":0,"monthIn":0,"monthOut":0,
              "todayIn":0,"todayOut":0}},
      "dayStart":1767312000,"minuteStart":1767323100}})");
  auto answer = panel.call("GET", "/api/traffic/totals");
  // Tasks come in the registry's order; compare them by id.
  EXPECT_EQ(answer["data"]["process"], totals["data"]["process"]);
  EXPECT_EQ(answer["data"]["monthStart"], totals["data"]["monthStart"]);
  EXPECT_EQ(answer["data"]["dayStart"], totals["data"]["dayStart"]);
  EXPECT_EQ(answer["data"]["minuteStart"], totals["data"]["minuteStart"]);
  EXPECT_EQ(answer["data"]["tasks"]["t1"], totals["data"]["tasks"]["t1"]);
  EXPECT_EQ(answer["data"]["tasks"]["t2"], totals["data"]["tasks"]["t2"]);
  EXPECT_EQ(answer["data"]["tasks"].size(), 2u);
  // Without the parameter, or with it off, the entries carry no hour.
  EXPECT_FALSE(answer["data"]["process"].contains("lastHour"));
  EXPECT_EQ(panel.call("GET", "/api/traffic/totals?lastHour=0")["data"]["tasks"]["t1"],
            totals["data"]["tasks"]["t1"]);
}

// The bytes one sample adds to `task`, in and out.
void carry(ForwardTask& task, std::int64_t in, std::int64_t out) {
  task.traffic()->BytesRecv += in;
  task.traffic()->BytesSent += out;
}

// Catches a sparkline of the wrong length or order, one that leaves out the current minute or
// ends at another minute than the answer says, one direction missing from the sums, and an idle
// task or an hour gone quiet answered with sixty zeros instead of nothing.
TEST(TrafficRoutes, LastHourOfEveryTaskAndTheProcess) {
  ManualClock clock;
  PanelHarness panel(Settings{}, clock.function());
  auto busy = restoreIdleTask(panel.manager(), "busy", "20001");
  restoreIdleTask(panel.manager(), "idle", "20002");
  ASSERT_TRUE(panel.login());
  TrafficHistory& traffic = panel.manager().traffic();
  traffic.sampleNow();
  // 03:04 carries 300 + 4000, 03:05 nothing, 03:06 (the current minute) 7 + 0.
  carry(*busy, 300, 4000);
  traffic.sampleNow();
  clock.set(2min);
  carry(*busy, 7, 0);
  traffic.sampleNow();

  const struct {
    const char* what;
    std::chrono::seconds at;
    std::int64_t minuteStart;
    std::vector<std::pair<std::size_t, std::uint64_t>>
        busy;  // (minute of the hour, bytes); others 0
  } rows[] = {
      {"traffic in the current minute", 2min, 1767323160, {{57, 4300}, {59, 7}}},
      {"the same minute's end", 2min + 54s, 1767323160, {{57, 4300}, {59, 7}}},
      {"a quiet minute since", 3min, 1767323220, {{56, 4300}, {58, 7}}},
      {"the first minute at the hour's start", 59min, 1767326580, {{0, 4300}, {2, 7}}},
      {"the first minute just out", 60min, 1767326640, {{1, 7}}},
      {"the last busy minute at the hour's start", 61min, 1767326700, {{0, 7}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    clock.set(row.at);
    const auto data = panel.call("GET", "/api/traffic/totals?lastHour=1")["data"];
    EXPECT_EQ(data["minuteStart"], row.minuteStart);
    const auto hour = data["tasks"]["busy"]["lastHour"];
    ASSERT_EQ(hour.size(), 60u);
    std::vector<std::uint64_t> expected(60, 0);
    for (const auto& [minute, bytes] : row.busy) expected[minute] = bytes;
    EXPECT_EQ(hour.get<std::vector<std::uint64_t>>(), expected);
    // The process carried what its one busy task did.
    EXPECT_EQ(data["process"]["lastHour"], hour);
    EXPECT_EQ(data["tasks"]["idle"]["lastHour"], nlohmann::ordered_json::array());
  }
  clock.set(62min);
  const auto quiet = panel.call("GET", "/api/traffic/totals?lastHour=1")["data"];
  EXPECT_EQ(quiet["tasks"]["busy"]["lastHour"], nlohmann::ordered_json::array());
  EXPECT_EQ(quiet["process"]["lastHour"], nlohmann::ordered_json::array());
  // The totals stay whatever the hour holds.
  EXPECT_EQ(quiet["tasks"]["busy"]["bytesIn"], 307);
}

// Catches `ids` that lists tasks not asked for, drops one asked for, answers an unknown id, loses
// the process's entry or the hour, or takes more than 1,000 ids.
TEST(TrafficRoutes, TotalsOfTheNamedTasksOnly) {
  PanelHarness panel;
  auto busy = restoreIdleTask(panel.manager(), "busy", "20001");
  restoreIdleTask(panel.manager(), "idle", "20002");
  restoreIdleTask(panel.manager(), "other", "20003");
  ASSERT_TRUE(panel.login());
  TrafficHistory& traffic = panel.manager().traffic();
  traffic.sampleNow();
  carry(*busy, 300, 4000);
  traffic.sampleNow();
  const auto all = panel.call("GET", "/api/traffic/totals?lastHour=1")["data"];

  std::string thousand = "busy";
  for (int i = 1; i < 1000; ++i) thousand += ",nope" + std::to_string(i);
  const struct {
    const char* what;
    std::string query;
    std::vector<std::string> tasks;
  } rows[] = {
      {"two of three", "?ids=busy,idle", {"busy", "idle"}},
      {"one with the hour", "?lastHour=1&ids=busy", {"busy"}},
      {"an unknown id left out", "?ids=nope,other", {"other"}},
      {"empty entries skipped", "?ids=,busy,,", {"busy"}},
      {"an id twice", "?ids=idle,idle", {"idle"}},
      {"none", "?ids=", {}},
      {"encoded commas", "?ids=busy%2Cother", {"busy", "other"}},
      {"a thousand", "?ids=" + thousand, {"busy"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto data = panel.call("GET", "/api/traffic/totals" + row.query)["data"];
    std::vector<std::string> ids;
    for (const auto& [id, entry] : data["tasks"].items()) ids.push_back(id);
    EXPECT_EQ(ids, row.tasks);
    const bool withHour = row.query.find("lastHour=1") != std::string::npos;
    for (const auto& id : row.tasks) {
      auto expected = all["tasks"][id];
      if (!withHour) expected.erase("lastHour");
      EXPECT_EQ(data["tasks"][id], expected) << id;
    }
    auto process = all["process"];
    if (!withHour) process.erase("lastHour");
    EXPECT_EQ(data["process"], process);
    EXPECT_EQ(data["monthStart"], all["monthStart"]);
  }
  const auto refusal = nlohmann::ordered_json{{"success", false}, {"message", "参数错误"}};
  EXPECT_EQ(panel.call("GET", "/api/traffic/totals?ids=" + thousand + ",one-more"), refusal);
  EXPECT_EQ(panel.call("GET", "/api/traffic/totals?ids=%zz"), refusal);
}

// Catches a day figure that is the month's or a day's of 24 hours back instead of the UTC
// calendar day's, and one that keeps yesterday's bytes after midnight.
TEST(TrafficRoutes, TodayIsTheUtcDay) {
  ManualClock clock;
  PanelHarness panel(Settings{}, clock.function());
  auto task = restoreIdleTask(panel.manager(), "t1", "20001");
  ASSERT_TRUE(panel.login());
  TrafficHistory& traffic = panel.manager().traffic();
  traffic.sampleNow();
  carry(*task, 100, 200);
  traffic.sampleNow();
  const struct {
    const char* what;
    std::chrono::seconds at;
    std::int64_t in, out;  // what the sample then adds
    std::int64_t dayStart, todayIn, todayOut, monthIn;
  } rows[] = {
      {"2026-01-02 23:59:30", 20h + 55min + 25s, 10, 20, 1767312000, 110, 220, 110},
      {"2026-01-03 00:00:10", 20h + 56min + 5s, 1, 2, 1767398400, 1, 2, 111},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    clock.set(row.at);
    carry(*task, row.in, row.out);
    traffic.sampleNow();
    const auto data = panel.call("GET", "/api/traffic/totals")["data"];
    EXPECT_EQ(data["dayStart"], row.dayStart);
    for (const auto& entry : {data["tasks"]["t1"], data["process"]}) {
      EXPECT_EQ(entry["todayIn"], row.todayIn);
      EXPECT_EQ(entry["todayOut"], row.todayOut);
      EXPECT_EQ(entry["monthIn"], row.monthIn);
    }
  }
}

// Catches a sparkline answer that grows past what a dashboard of a thousand cards can fetch once
// a minute (a day of minutes instead of an hour, say): every task busy in every minute of the
// hour, with seven- to nine-digit byte counts.
TEST(TrafficRoutes, AThousandBusyHoursStayWithinTheirBound) {
  ManualClock clock;
  PanelHarness panel(Settings{}, clock.function());
  std::vector<std::shared_ptr<ForwardTask>> tasks;
  for (int i = 0; i < 1000; ++i)
    tasks.push_back(restoreIdleTask(panel.manager(), "task_" + std::to_string(1767323045 + i),
                                    std::to_string(20000 + i)));
  ASSERT_TRUE(panel.login());
  TrafficHistory& traffic = panel.manager().traffic();
  traffic.sampleNow();
  for (int minute = 0; minute < 60; ++minute) {
    clock.set(std::chrono::minutes(minute));
    for (std::size_t i = 0; i < tasks.size(); ++i)
      carry(*tasks[i], 1'000'000 + 97'531 * static_cast<std::int64_t>(i),
            2'000'000 + 1'234 * minute);
    traffic.sampleNow();
  }
  const auto answer = panel.request("GET", "/api/traffic/totals?lastHour=1");
  ASSERT_TRUE(answer);
  const auto data = nlohmann::ordered_json::parse(answer->body)["data"];
  ASSERT_EQ(data["tasks"].size(), 1000u);
  for (const auto& [id, entry] : data["tasks"].items())
    ASSERT_EQ(entry["lastHour"].size(), 60u) << id;
  const auto plain = panel.request("GET", "/api/traffic/totals");
  ASSERT_TRUE(plain);
  // Measured: 730,536 bytes with the hour, 180,807 without (README "Traffic history").
  EXPECT_LT(answer->body.size(), 780'000u);
  EXPECT_LT(plain->body.size(), 200'000u);
  std::cout << "totals of 1000 busy tasks: " << answer->body.size() << " bytes with the hour, "
            << plain->body.size() << " without\n";
}

}  // namespace
}  // namespace pf
