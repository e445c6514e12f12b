#include <gtest/gtest.h>

#include <regex>

#include "api/manual_clock.h"
#include "forward/engine_fixture.h"
#include "scoped_time_zone.h"
#include "tasks/traffic/metrics_snapshot.h"

namespace pf {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using test::kStartOk;
using test::kStopOk;

std::string refusal(const std::string& message) {
  return nlohmann::ordered_json({{"success", false}, {"message", message}}).dump() + "\n";
}

// Tasks with a quota or an expiry on a manager whose clock the test moves, in Shanghai's zone
// (UTC+8, no summer time), with real bytes through real tasks on loopback.
class QuotaEnforcementTest : public test::EngineTest {
 protected:
  void SetUp() override {
    clock_ = manual_.function();
    EngineTest::SetUp();
  }
  // Local time in Shanghai.
  static SysTime local(year_month_day date, seconds sinceMidnight = 0s) {
    return sys_days{date} - 8h + sinceMidnight;
  }
  void at(SysTime t) { manual_.set(t - test::ManualClock::base()); }

  std::shared_ptr<ForwardTask> addLimited(const std::string& id, std::uint16_t port,
                                          const std::string& target, TaskLimits limits) {
    return addTask(id, port, {target}, 10000, 0, std::move(limits));
  }
  // Echoes `size` bytes through the task, `2 * size` of use, and waits until its counters hold
  // them.
  void echo(const std::shared_ptr<ForwardTask>& task, std::uint16_t port, std::size_t size) {
    const std::int64_t before = task->traffic()->BytesSent;
    ASSERT_TRUE(test::echoThrough(port, size));
    ASSERT_TRUE(test::waitFor(
        [&] { return task->traffic()->BytesSent == before + static_cast<std::int64_t>(size); }));
  }
  TaskOutcome edit(const std::string& id, std::uint16_t port, const std::string& target,
                   LimitsChange limits) {
    return manager_->changes().updateTask(TaskEdit{.id = id,
                                                   .name = "name-" + id,
                                                   .listenPort = std::to_string(port),
                                                   .targetAddr = target,
                                                   .targetAddrs = {},
                                                   .targetsText = target,
                                                   .limits = std::move(limits)});
  }
  // How long after `since` the task left "running", waiting three seconds at the most.
  milliseconds stoppedAfter(const ForwardTask& task, steady_clock::time_point since) {
    test::waitFor([&] { return task.state().status != TaskStatus::Running; }, 3s);
    return duration_cast<milliseconds>(steady_clock::now() - since);
  }

  test::ScopedTimeZone zone_{test::zoneOrPosix("Asia/Shanghai", "CST-8")};
  test::ManualClock manual_;
};

// Catches a quota checked too seldom (or only at the next start), a crossing that leaves the
// task "stopped" rather than "error", an activity line other than the system's, a start of the
// used-up task let through, and a raised quota that does not let it start again.
TEST_F(QuotaEnforcementTest, CrossingStopsTheTaskWithinASecondAndRefusesStartsUntilRaised) {
  at(local(2027y / January / 10, 12h));
  test::TcpServer target(test::echo);
  const auto port = test::freeTcpUdpPort();
  auto task = addLimited("t1", port, target.address(), {.quotaBytes = 100000});
  auto events = std::make_shared<SSEClient>("quota-test");
  manager_->events().addSubscriber(events);
  manager_->traffic().startSampling();

  ASSERT_EQ(start("t1"), kStartOk);
  echo(task, port, 40000);
  ASSERT_TRUE(test::waitFor([&] { return manager_->traffic().quotaUse("t1", 1) == 80000; }));
  EXPECT_EQ(task->state().status, TaskStatus::Running);

  echo(task, port, 20000);
  const milliseconds took = stoppedAfter(*task, steady_clock::now());
  // The sampler's period, and room for a loaded machine's scheduling.
  EXPECT_LT(took, 1500ms);
  const TaskInfo stopped = task->info();
  EXPECT_EQ(stopped.Status, TaskStatus::Error);
  // What the check saw depends on where the sample fell inside the transfer.
  EXPECT_TRUE(std::regex_match(stopped.ErrorMessage,
                               std::regex(R"(本月流量已用尽 \(\d+\.\d\d KB / 97\.66 KB\))")))
      << stopped.ErrorMessage;
  ASSERT_TRUE(waitForOutput("⛔ [name-t1] " + stopped.ErrorMessage + "，任务已停止"));
  EXPECT_EQ(countOutput("，任务已停止"), 1u);
  // The stop's own sample takes the rest of the bytes.
  EXPECT_EQ(manager_->traffic().quotaUse("t1", 1), 120000u);
  // The scrape reads the same month's use and quota.
  const MetricsSnapshot scraped = takeMetricsSnapshot(*manager_);
  ASSERT_EQ(scraped.tasks.size(), 1u);
  EXPECT_EQ(scraped.tasks[0].info.QuotaUsed, 120000u);
  EXPECT_EQ(scraped.tasks[0].info.Limits.quotaBytes, 100000);
  EXPECT_TRUE(test::waitFor([&] {
    while (auto event = events->channel.tryPop()) {
      if ((*event)->Type == "status" && (*event)->Task &&
          (*event)->Task->Status == TaskStatus::Error)
        return true;
    }
    return false;
  }));

  EXPECT_EQ(start("t1"), refusal("本月流量已用尽 (117.19 KB / 97.66 KB)"));
  EXPECT_EQ(task->info().Status, TaskStatus::Error);
  EXPECT_TRUE(waitForOutput("❌ [name-t1] 启动失败: 本月流量已用尽 (117.19 KB / 97.66 KB)"));

  ASSERT_TRUE(edit("t1", port, target.address(), {.quotaBytes = 200000}).success);
  ASSERT_EQ(start("t1"), kStartOk);
  EXPECT_EQ(stop("t1"), kStopOk);
}

// Catches a count that goes on across the reset day, a reset that says nothing, and a
// changed reset day that throws away the use already counted.
TEST_F(QuotaEnforcementTest, ResetDayRestartsTheCountAndLogsIt) {
  at(local(2027y / January / 14, 23h + 59min + 58s));
  test::TcpServer target(test::echo);
  const auto port = test::freeTcpUdpPort();
  auto task = addLimited("t1", port, target.address(), {.quotaBytes = 100000, .quotaResetDay = 15});

  ASSERT_EQ(start("t1"), kStartOk);
  echo(task, port, 60000);
  manager_->traffic().sampleNow();
  manager_->runs().stopTasksOverLimits();
  EXPECT_EQ(task->info().Status, TaskStatus::Error);
  EXPECT_EQ(task->info().ErrorMessage, "本月流量已用尽 (117.19 KB / 97.66 KB)");
  EXPECT_EQ(countOutput("⛔ [name-t1] 本月流量已用尽 (117.19 KB / 97.66 KB)，任务已停止"), 1u);
  EXPECT_EQ(start("t1"), refusal("本月流量已用尽 (117.19 KB / 97.66 KB)"));

  at(local(2027y / January / 15));
  // The month that ran is over: nothing of it counts, before any sample too.
  EXPECT_EQ(manager_->traffic().quotaUse("t1", 15), 0u);
  manager_->traffic().sampleNow();
  EXPECT_EQ(countOutput("🔄 [name-t1] 本月流量已重置"), 1u);
  manager_->traffic().sampleNow();
  EXPECT_EQ(countOutput("🔄 [name-t1] 本月流量已重置"), 1u);
  ASSERT_EQ(start("t1"), kStartOk);

  echo(task, port, 1000);
  manager_->traffic().sampleNow();
  ASSERT_EQ(manager_->traffic().quotaUse("t1", 15), 2000u);
  // A change of the limits alone keeps the task running.
  const TaskOutcome edited = edit("t1", port, target.address(), {.quotaResetDay = 20});
  EXPECT_EQ(edited.message, "任务更新成功");
  EXPECT_EQ(task->state().status, TaskStatus::Running);
  manager_->traffic().sampleNow();
  EXPECT_EQ(manager_->traffic().quotaUse("t1", 20), 2000u);
  EXPECT_EQ(countOutput("🔄 [name-t1] 本月流量已重置"), 1u);
  at(local(2027y / January / 20));
  manager_->traffic().sampleNow();
  EXPECT_EQ(manager_->traffic().quotaUse("t1", 20), 0u);
  EXPECT_EQ(countOutput("🔄 [name-t1] 本月流量已重置"), 2u);
}

// Catches an expiry checked against UTC or a day early, a task left running past it, a start
// let through afterwards, and a moved date that does not let it start again.
TEST_F(QuotaEnforcementTest, ExpiryStopsTheTaskWithinASecondAndRefusesStartsUntilMoved) {
  at(local(2027y / January / 20, 23h + 59min + 59s));
  test::TcpServer target(test::echo);
  const auto port = test::freeTcpUdpPort();
  auto task = addLimited("t1", port, target.address(), {.expiresAt = "2027-01-20"});
  manager_->traffic().startSampling();
  ASSERT_EQ(start("t1"), kStartOk);
  echo(task, port, 1000);
  EXPECT_EQ(task->state().status, TaskStatus::Running);

  at(local(2027y / January / 21));
  const milliseconds took = stoppedAfter(*task, steady_clock::now());
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(task->info().Status, TaskStatus::Error);
  EXPECT_EQ(task->info().ErrorMessage, "任务已到期 (2027-01-20)");
  EXPECT_TRUE(waitForOutput("⛔ [name-t1] 任务已到期 (2027-01-20)，已停止"));
  EXPECT_EQ(start("t1"), refusal("任务已到期 (2027-01-20)"));

  ASSERT_TRUE(edit("t1", port, target.address(), {.expiresAt = "2027-02-01"}).success);
  ASSERT_EQ(start("t1"), kStartOk);
  // Removing the date lets it run for good.
  ASSERT_TRUE(edit("t1", port, target.address(), {.expiresAt = ""}).success);
  at(local(2030y / January / 1));
  manager_->traffic().sampleNow();
  manager_->runs().stopTasksOverLimits();
  EXPECT_EQ(task->state().status, TaskStatus::Running);
}

// Catches limits that apply only after a restart of the task: lowering the quota of a running
// task under its use stops it at the next check.
TEST_F(QuotaEnforcementTest, LoweredQuotaOfARunningTaskTakesEffectWithoutARestart) {
  at(local(2027y / March / 3, 8h));
  test::TcpServer target(test::echo);
  const auto port = test::freeTcpUdpPort();
  auto task = addLimited("t1", port, target.address(), {});
  manager_->traffic().startSampling();
  ASSERT_EQ(start("t1"), kStartOk);
  echo(task, port, 5000);
  ASSERT_TRUE(test::waitFor([&] { return manager_->traffic().quotaUse("t1", 1) == 10000; }));

  ASSERT_EQ(edit("t1", port, target.address(), {.quotaBytes = 9000}).message, "任务更新成功");
  const milliseconds took = stoppedAfter(*task, steady_clock::now());
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(task->info().ErrorMessage, "本月流量已用尽 (9.77 KB / 8.79 KB)");
}

// Catches a month's use lost at a restart, a history file of an older gateway (without the
// quota count) refused, and limits that do not come back from the task file.
TEST_F(QuotaEnforcementTest, UseAndLimitsSurviveARestart) {
  at(local(2027y / May / 5, 10h));
  test::TcpServer target(test::echo);
  const auto port = test::freeTcpUdpPort();
  auto task = addLimited("t1", port, target.address(), {.quotaBytes = 1 << 30, .quotaResetDay = 3});
  ASSERT_EQ(start("t1"), kStartOk);
  echo(task, port, 7000);
  ASSERT_EQ(stop("t1"), kStopOk);
  ASSERT_FALSE(manager_->Shutdown(10s));

  build(settings_);
  manager_->taskFile().load();
  manager_->traffic().load();
  ASSERT_TRUE(manager_->registry().findTask("t1"));
  EXPECT_EQ(manager_->registry().findTask("t1")->limits(),
            (TaskLimits{.quotaBytes = 1 << 30, .quotaResetDay = 3}));
  EXPECT_EQ(manager_->traffic().quotaUse("t1", 3), 14000u);

  // The same file as an older gateway wrote it.
  const auto path = trafficPathBeside(manager_->taskFile().path());
  auto saved = nlohmann::json::parse(readWholeFile(path).value_or(""));
  for (const char* key : {"quotaStart", "quotaUsed", "quotaResetDay"}) {
    ASSERT_TRUE(saved["tasks"]["t1"].contains(key)) << key;
    saved["tasks"]["t1"].erase(key);
  }
  ASSERT_FALSE(writeFileAtomically(path, saved.dump()));
  build(settings_);
  manager_->taskFile().load();
  manager_->traffic().load();
  EXPECT_EQ(manager_->traffic().quotaUse("t1", 3), 0u);
  EXPECT_EQ(manager_->traffic().use("t1").totals.bytesIn, 7000u);
}

}  // namespace
}  // namespace pf
