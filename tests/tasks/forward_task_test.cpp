#include "tasks/forward_task.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pf {
namespace {

TaskInfo namedTask(TaskStatus status) {
  TaskInfo info;
  info.ID = "task_1";
  info.Name = "web";
  info.ListenPort = "8080";
  info.TargetAddr = "127.0.0.1:80";
  info.Status = status;
  return info;
}

// Catches the wrong effective list of a task.
TEST(TargetRotation, EffectiveTargetList) {
  const struct {
    const char* label;
    std::string targetAddr;
    std::vector<std::string> targetAddrs;
    std::vector<std::string> effective;
  } cases[] = {
      {"no target", "", {}, {}},
      {"a lone target", "h:1", {}, {"h:1"}},
      {"a list before the lone target", "h:1", {"a:1", "b:2"}, {"a:1", "b:2"}},
  };
  for (const auto& c : cases) {
    TaskInfo info;
    info.TargetAddr = c.targetAddr;
    info.TargetAddrs = c.targetAddrs;
    ForwardTask task(info);
    EXPECT_EQ(task.getTargetAddrs(), c.effective) << c.label;
    EXPECT_EQ(effectiveTargets(c.targetAddr, c.targetAddrs), c.effective) << c.label;
    EXPECT_EQ(task.traffic()->nextTargetIdx(0), 0u) << c.label;
    EXPECT_EQ(task.traffic()->targetIdx.load(), 0u) << c.label;
  }
}

// Catches a stop that tears down a task that does not run, or one that leaves it running;
// and a health verdict that is lost or says a stopped task runs.
TEST(ForwardTask, StopAndHealthByStatus) {
  const struct {
    TaskStatus before;
    bool stops;
    TaskStatus after;
  } cases[] = {
      {TaskStatus::Stopped, false, TaskStatus::Stopped},
      {TaskStatus::Running, true, TaskStatus::Stopped},
      {TaskStatus::Error, false, TaskStatus::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(statusText(c.before));
    ForwardTask task(namedTask(c.before));
    EXPECT_EQ(task.setHealth("degraded"), c.before == TaskStatus::Running);
    EXPECT_EQ(task.info().HealthStatus, "degraded");
    EXPECT_EQ(task.stopIfRunning(), c.stops ? std::optional<std::string>("web") : std::nullopt);
    EXPECT_EQ(task.info().Status, c.after);
    EXPECT_FALSE(task.setHealth("healthy"));
  }
}

// Catches a second start let in while one is under way, an edit that lands during a start,
// or a start whose end leaves the task held.
TEST(ForwardTask, StartUnderWayHoldsOffStartsAndEdits) {
  ForwardTask task(namedTask(TaskStatus::Stopped));
  ASSERT_TRUE(task.markStarting());
  EXPECT_TRUE(task.state().busy());
  EXPECT_FALSE(task.markStarting());
  const TaskEdit edit{"task_1", "renamed", "9090", "127.0.0.1:81", {}, "127.0.0.1:81"};
  EXPECT_TRUE(task.applyEdit(edit).refused);
  EXPECT_EQ(task.info().ListenPort, "8080");

  const TaskInfo ended = task.finishStart(TaskStatus::Error, "TCP: x, UDP: y");
  EXPECT_EQ(ended.Status, TaskStatus::Error);
  EXPECT_EQ(ended.ErrorMessage, "TCP: x, UDP: y");
  EXPECT_FALSE(task.state().busy());
  task.awaitStartEnd(Duration::zero());

  const EditEffect effect = task.applyEdit(edit);
  EXPECT_FALSE(effect.refused);
  EXPECT_FALSE(effect.stopped);
  EXPECT_EQ(effect.oldName, "web");
  const TaskInfo edited = task.info();
  EXPECT_EQ(edited.Name, "renamed");
  EXPECT_EQ(edited.ListenPort, "9090");
  EXPECT_EQ(edited.TargetAddr, "127.0.0.1:81");
  EXPECT_EQ(edited.ErrorMessage, "");
  EXPECT_EQ(edited.Status, TaskStatus::Error);
}

// Catches counters that do not start from the record given, or a new run that keeps the last
// run's counters, start time or error.
TEST(ForwardTask, BeginRunStartsTheRecordAfresh) {
  TaskInfo info = namedTask(TaskStatus::Error);
  info.BytesSent = 7;
  info.BytesRecv = 9;
  info.TCPConnections = 2;
  info.ErrorMessage = "earlier";
  ForwardTask task(info);
  const TaskInfo seeded = task.info();
  EXPECT_EQ(seeded.BytesSent, 7);
  EXPECT_EQ(seeded.BytesRecv, 9);
  EXPECT_EQ(seeded.TCPConnections, 2);
  EXPECT_FALSE(seeded.StartTime.has_value());

  const SysTime now = SysTime{} + std::chrono::hours(1);
  const TaskInfo begun = task.beginRun(now);
  EXPECT_EQ(begun.BytesSent, 0);
  EXPECT_EQ(begun.BytesRecv, 0);
  EXPECT_EQ(begun.TCPConnections, 0);
  EXPECT_EQ(begun.StartTime, now);
  EXPECT_EQ(begun.ErrorMessage, "");
  EXPECT_EQ(task.currentRun(), nullptr);
}

}  // namespace
}  // namespace pf
