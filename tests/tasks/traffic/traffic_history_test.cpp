#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#ifdef __linux__
#include <malloc.h>
#endif

#include "api/manual_clock.h"
#include "tasks/idle_task.h"
#include "tasks/task_manager.h"
#include "test_support.h"

namespace pf {
namespace {

using namespace std::chrono_literals;

// A manager without workers on a hand-moved clock; tasks' counters are moved as a run's relays
// would move them, and samples are taken when the test says.
class TrafficHistoryTest : public ::testing::Test {
 protected:
  TrafficHistoryTest() { build(); }
  void build() {
    manager_.reset();
    manager_ = std::make_unique<TaskManager>(
        Settings{}, TaskManager::Options{.configPath = dir_ / "tasks.json", .console = &console_.console(),
                                         .clock = clock_.function()});
  }
  // A task the history has seen once, at the clock's time: what its counters gain from here counts.
  std::shared_ptr<ForwardTask> addTask(const std::string& id) {
    auto task = test::restoreIdleTask(*manager_, id, std::to_string(20000 + manager_->registry().listTasks().size()));
    manager_->traffic().sampleNow();
    return task;
  }
  // Moves the clock to `at` after the base and samples what `task` carried since the last step.
  void step(Duration at, ForwardTask& task, std::int64_t in, std::int64_t out = 0, std::int32_t conns = 0) {
    clock_.set(at);
    task.traffic()->BytesRecv += in;
    task.traffic()->BytesSent += out;
    task.traffic()->TCPConnections = conns;
    manager_->traffic().sampleNow();
  }
  static std::int64_t unix(Duration sinceBase) {
    return std::chrono::floor<std::chrono::seconds>(test::ManualClock::base() + sinceBase).time_since_epoch().count();
  }
  // The bytes in of the bucket starting at `start`; -1 when the series has no such bucket.
  static std::int64_t inAt(const std::vector<TrafficPoint>& series, std::int64_t start) {
    for (const auto& p : series) {
      if (p.start == start) return static_cast<std::int64_t>(p.bytesIn);
    }
    return -1;
  }

  test::TempDir dir_;
  test::CapturedConsole console_;
  test::ManualClock clock_;
  std::unique_ptr<TaskManager> manager_;
};

// Catches a roll-up that loses or double-counts bytes on the way from minutes to hours to days,
// buckets not aligned to UTC boundaries, and a month that does not restart on the 1st.
TEST_F(TrafficHistoryTest, MinutesRollUpIntoHoursAndDays) {
  auto task = addTask("t1");
  // The base is 2026-01-02 03:04:05 UTC.
  const std::int64_t minute0304 = unix(-5s), hour03 = unix(-4min - 5s), jan2 = unix(-3h - 4min - 5s);
  step(0s, *task, 100, 10, 2);
  step(30s, *task, 50, 0, 5);
  step(60s, *task, 7);
  step(1h, *task, 1000);
  auto& history = manager_->traffic();

  const auto minutes = history.series("t1", TrafficRange::Day);
  ASSERT_EQ(minutes.size(), 61u);  // 03:04 to 04:04, the open bucket last
  EXPECT_EQ(inAt(minutes, minute0304), 150);
  EXPECT_EQ(minutes.front().bytesOut, 10u);
  EXPECT_EQ(minutes.front().peakConns, 5u);
  EXPECT_EQ(inAt(minutes, minute0304 + 60), 7);
  EXPECT_EQ(inAt(minutes, minute0304 + 120), 0);
  EXPECT_EQ(inAt(minutes, minute0304 + 3600), 1000);

  step(24h, *task, 5);
  const auto hours = history.series("t1", TrafficRange::Month);
  EXPECT_EQ(inAt(hours, hour03), 157);
  EXPECT_EQ(inAt(hours, hour03 + 3600), 1000);
  EXPECT_EQ(inAt(hours, hour03 + 86400), 5);
  EXPECT_EQ(hours.front().peakConns, 5u);
  // The minutes of yesterday's 03:04 left the 24-hour window.
  EXPECT_EQ(inAt(history.series("t1", TrafficRange::Day), minute0304), -1);

  step(40 * 24h, *task, 3);  // 2026-02-11
  const auto days = history.series("t1", TrafficRange::Year);
  EXPECT_EQ(inAt(days, jan2), 1157);
  EXPECT_EQ(inAt(days, jan2 + 86400), 5);
  EXPECT_EQ(inAt(days, jan2 + 40 * 86400), 3);
  EXPECT_EQ(days.size(), 41u);
  // The hours of January 2 left the 31-day window.
  EXPECT_EQ(inAt(history.series("t1", TrafficRange::Month), hour03), -1);
  const auto use = history.use("t1");
  EXPECT_EQ(use.totals.bytesIn, 1165u);
  EXPECT_EQ(use.month.start, jan2 + 30 * 86400);  // 2026-02-01
  EXPECT_EQ(use.month.bytesIn, 3u);
  EXPECT_EQ(history.use("").totals.bytesIn, 1165u);
  EXPECT_EQ(history.series("", TrafficRange::Year).size(), 41u);
}

// Catches a window that grows past its range or keeps stale ring slots: after 25 hours of
// samples the day range holds exactly 1,440 minutes, the newest last.
TEST_F(TrafficHistoryTest, TheDayRangeHoldsExactlyADayOfMinutes) {
  auto task = addTask("t1");
  for (int m = 0; m < 25 * 60; ++m) step(std::chrono::minutes(m), *task, m + 1);
  const auto minutes = manager_->traffic().series("t1", TrafficRange::Day);
  ASSERT_EQ(minutes.size(), TrafficSeries::kMinutes);
  EXPECT_EQ(minutes.back().bytesIn, 25u * 60);
  EXPECT_EQ(minutes.front().bytesIn, 25u * 60 - 1439);
  EXPECT_EQ(minutes.back().start - minutes.front().start, 1439 * 60);
}

// Catches a closed bucket that loses bytes in its packing: exact to 4 GiB, within one part in
// 2^31 beyond.
TEST_F(TrafficHistoryTest, ClosedBucketsKeepLargeCounts) {
  auto task = addTask("t1");
  const std::int64_t sizes[] = {0, 1, 4294967295, 4294967296, 4294967297, (std::int64_t{1} << 40) + 12345,
                                std::int64_t{1} << 62};
  for (std::size_t i = 0; i < std::size(sizes); ++i) step(std::chrono::minutes(i), *task, sizes[i]);
  step(std::chrono::minutes(std::size(sizes)), *task, 0);
  const auto minutes = manager_->traffic().series("t1", TrafficRange::Day);
  ASSERT_EQ(minutes.size(), std::size(sizes) + 1);
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    const auto want = static_cast<double>(sizes[i]);
    if (sizes[i] <= 4294967295) {
      EXPECT_EQ(minutes[i].bytesIn, static_cast<std::uint64_t>(sizes[i]));
    } else {
      EXPECT_NEAR(static_cast<double>(minutes[i].bytesIn), want, want / 2147483648.0);
    }
  }
}

// Catches history that grows with traffic or time: 1,000 tasks with full rings stay within
// 32 KiB each, counted by the structure and by the allocator.
TEST_F(TrafficHistoryTest, AThousandTasksStayWithin32KiBEach) {
  constexpr std::size_t kTasks = 1000;
  std::vector<std::shared_ptr<ForwardTask>> tasks;
  for (std::size_t i = 0; i < kTasks; ++i) {
    tasks.push_back(test::restoreIdleTask(*manager_, "task_1767323045123456789_" + std::to_string(i), std::to_string(20000 + i)));
  }
#ifdef __linux__
  const auto before = ::mallinfo2().uordblks;
#endif
  manager_->traffic().sampleNow();
#ifdef __linux__
  const auto after = ::mallinfo2().uordblks;
  const double allocatedPerTask = static_cast<double>(after - before) / kTasks;
  EXPECT_LE(allocatedPerTask, 32768.0);
  std::printf("allocated per task: %.0f bytes\n", allocatedPerTask);
#endif
  // Filling every bucket allocates nothing more.
  for (int h = 1; h <= 3; ++h) {
    clock_.set(std::chrono::hours(h));
    for (auto& t : tasks) t->traffic()->BytesRecv += 1;
    manager_->traffic().sampleNow();
  }
  const double perTask = static_cast<double>(manager_->traffic().memoryBytes()) / kTasks;
  std::printf("history per task: %.0f bytes (record %zu)\n", perTask, sizeof(TrafficRecord));
  EXPECT_LE(perTask, 32768.0);
}

// Catches a stopped task that pays for a day, a month and a year of buckets it never fills:
// 1,000 tasks without traffic, sampled over three hours, hold no rings, read back as zeros of
// the full length, and the first traffic still lands in its minute.
TEST_F(TrafficHistoryTest, TasksWithoutTrafficHoldNoRings) {
  constexpr std::size_t kTasks = 1000;
  std::vector<std::shared_ptr<ForwardTask>> tasks;
  for (std::size_t i = 0; i < kTasks; ++i) {
    tasks.push_back(test::restoreIdleTask(*manager_, "task_1767323045123456789_" + std::to_string(i), std::to_string(20000 + i)));
  }
  for (int m = 0; m <= 180; m += 7) {
    clock_.set(std::chrono::minutes(m));
    manager_->traffic().sampleNow();
  }
  const double perTask = static_cast<double>(manager_->traffic().memoryBytes()) / kTasks;
  std::printf("history per task without traffic: %.0f bytes\n", perTask);
  EXPECT_LE(perTask, 1024.0);
  const auto minutes = manager_->traffic().series(tasks[0]->id(), TrafficRange::Day);
  ASSERT_FALSE(minutes.empty());
  for (const auto& p : minutes) EXPECT_EQ(p.bytesIn + p.bytesOut + p.peakConns, 0u);
  tasks[0]->traffic()->BytesRecv += 77;
  clock_.set(std::chrono::minutes(181));
  manager_->traffic().sampleNow();
  clock_.set(std::chrono::minutes(183));
  manager_->traffic().sampleNow();
  const auto after = manager_->traffic().series(tasks[0]->id(), TrafficRange::Day);
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(after[after.size() - 3].bytesIn, 77u);
  EXPECT_EQ(after.back().bytesIn, 0u);
  EXPECT_GT(manager_->traffic().memoryBytes() / kTasks, perTask - 1);
}

// Catches totals lost at a restart: what one process saved, the next one loads and goes on
// adding to, with the buckets in place.
TEST_F(TrafficHistoryTest, TotalsAndBucketsSurviveARestart) {
  auto task = addTask("t1");
  task->traffic()->tcpOpened = 3;
  task->traffic()->udpOpened = 2;
  step(0s, *task, 1000, 2000);
  step(2h, *task, 10, 20);
  ASSERT_FALSE(manager_->traffic().save());
  const std::string saved = manager_->traffic().encode();

  build();
  task = addTask("t1");
  manager_->traffic().load();
  EXPECT_EQ(manager_->traffic().encode(), saved);
  step(3h, *task, 5, 6);
  const auto use = manager_->traffic().use("t1");
  EXPECT_EQ(use.totals.bytesIn, 1015u);
  EXPECT_EQ(use.totals.bytesOut, 2026u);
  EXPECT_EQ(use.totals.tcpConnections, 3u);
  EXPECT_EQ(use.totals.udpSessions, 2u);
  EXPECT_EQ(use.month.bytesIn, 1015u);
  const auto hours = manager_->traffic().series("t1", TrafficRange::Month);
  ASSERT_EQ(hours.size(), 4u);
  EXPECT_EQ(hours[0].bytesIn, 1000u);
  EXPECT_EQ(hours[2].bytesIn, 10u);
  EXPECT_EQ(hours[3].bytesIn, 5u);
}

// Catches a broken or unreadable history file that crashes the start, is overwritten by the
// first save, or goes unmentioned: each is moved aside and the history starts empty with an
// activity line.
TEST_F(TrafficHistoryTest, ABrokenOrUnreadableFileIsMovedAsideAndHistoryStartsEmpty) {
  struct Case {
    const char* what;
    const char* text;  // nullptr: a folder stands where the file should be, so nothing reads
  };
  const Case cases[] = {
      {"empty", ""},
      {"cut short", "{\"version\":1,"},
      {"not an object", "[]"},
      {"a version this reader does not know", "{\"version\":2,\"process\":{},\"tasks\":{}}"},
      {"a negative count", "{\"version\":1,\"process\":{\"bytesIn\":-1},\"tasks\":{}}"},
      {"unreadable", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto path = dir / "traffic.json";
    if (c.text) {
      std::ofstream(path) << c.text;
    } else {
      ASSERT_TRUE(std::filesystem::create_directory(path));
    }
    TaskManager manager(Settings{}, TaskManager::Options{.configPath = dir / "tasks.json",
                                                         .console = &console_.console(),
                                                         .clock = clock_.function()});
    manager.traffic().load();
    EXPECT_FALSE(std::filesystem::exists(path));
    std::size_t moved = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with("traffic.json.broken-")) ++moved;
    }
    EXPECT_EQ(moved, 1u);
    const auto logs = manager.activity().copyLogs();
    ASSERT_FALSE(logs.empty());
    EXPECT_NE(logs.back().find("流量历史文件无法解析，已移至"), std::string::npos) << logs.back();
    EXPECT_NE(logs.back().find("流量历史从空开始"), std::string::npos) << logs.back();
    EXPECT_EQ(manager.traffic().use("").totals.bytesIn, 0u);
    // The next save writes a fresh file where the bad one stood.
    EXPECT_FALSE(manager.traffic().save().has_value());
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
  }
}

// Catches the counters an added task brings with it (the add request may carry some) counted
// as traffic: only what its runs carry counts.
TEST_F(TrafficHistoryTest, CountersATaskIsAddedWithAreNoTraffic) {
  TaskInfo info;
  info.Name = "added";
  info.ListenPort = "20500";
  info.TargetAddr = "127.0.0.1:9";
  info.BytesRecv = 5000;
  info.BytesSent = 6000;
  auto added = manager_->changes().createTask(info, info.TargetAddr);
  ASSERT_TRUE(added.success);
  auto task = manager_->registry().findTask(added.id);
  step(0s, *task, 0);
  step(1s, *task, 7);
  ASSERT_EQ(task->traffic()->BytesRecv, 5007);
  EXPECT_EQ(manager_->traffic().use(added.id).totals.bytesIn, 7u);
  EXPECT_EQ(manager_->traffic().use(added.id).totals.bytesOut, 0u);
}

// Catches history keyed by name or port (lost at an edit) and history that outlives its task.
TEST_F(TrafficHistoryTest, AnEditKeepsHistoryAndADeleteDropsIt) {
  auto task = addTask("t1");
  step(0s, *task, 123);
  ASSERT_TRUE(manager_->changes()
                  .updateTask(TaskEdit{.id = "t1", .name = "renamed", .listenPort = "20999",
                                       .targetAddr = "127.0.0.1:10", .targetAddrs = {}, .targetsText = "127.0.0.1:10"})
                  .success);
  step(1s, *task, 1);
  EXPECT_EQ(manager_->traffic().use("t1").totals.bytesIn, 124u);
  ASSERT_TRUE(manager_->changes().deleteTask("t1").success);
  manager_->traffic().sampleNow();
  EXPECT_EQ(manager_->traffic().use("t1").totals.bytesIn, 0u);
  EXPECT_TRUE(manager_->traffic().series("t1", TrafficRange::Day).empty());
  EXPECT_EQ(manager_->traffic().encode().find("\"t1\""), std::string::npos);
  // The process keeps what the task carried.
  EXPECT_EQ(manager_->traffic().use("").totals.bytesIn, 124u);
}

}  // namespace
}  // namespace pf
