#include <gtest/gtest.h>

#include <functional>

#include "forward/engine_fixture.h"
#include "forward/task_runtime.h"
#include "tasks/forward_task.h"

namespace pf {
namespace {

class RecordVersionTest : public test::EngineTest {
 protected:
  std::shared_ptr<TaskRuntime> makeRun() {
    RunConfig config;
    config.name = "run";
    config.listenPort = std::to_string(test::freeTcpUdpPort());
    config.targets = {"127.0.0.1:1"};
    return std::make_shared<TaskRuntime>(
        config, std::make_shared<TaskTraffic>(), RunReports{},
        TaskRuntime::Services{workers_, console_.console(), global_});
  }
  GlobalConnections global_;
};

TaskEdit editOf(const TaskInfo& info) {
  TaskEdit edit;
  edit.id = info.ID;
  edit.name = info.Name;
  edit.listenPort = info.ListenPort;
  edit.targetAddr = info.TargetAddr;
  return edit;
}

// Catches a named update that changes the task's public form without a new version (a list
// refresh would keep the old record), and one that takes a version while changing nothing
// shown (an idle gateway's refresh would never be empty).
TEST_F(RecordVersionTest, EveryRecordUpdateAndNoOtherTakesANewVersion) {
  struct Row {
    const char* what;
    TaskStatus status;
    std::function<void(ForwardTask&, const std::shared_ptr<TaskRuntime>& run)> update;
    bool changes;
  };
  const Row rows[] = {
      {"rename", TaskStatus::Stopped,
       [](ForwardTask& t, auto&) {
         TaskEdit e = editOf(t.info());
         e.name = "other";
         t.applyEdit(e);
       },
       true},
      {"rate alone of a running task", TaskStatus::Running,
       [](ForwardTask& t, auto&) {
         TaskEdit e = editOf(t.info());
         e.rateLimit = 1000;
         t.applyEdit(e);
       },
       true},
      {"balance alone of a stopped task", TaskStatus::Stopped,
       [](ForwardTask& t, auto&) {
         TaskEdit e = editOf(t.info());
         e.balance = Balance::Failover;
         t.applyEdit(e);
       },
       true},
      {"edit refused during a start", TaskStatus::Stopped,
       [](ForwardTask& t, auto&) {
         t.markStarting();
         TaskEdit e = editOf(t.info());
         e.name = "other";
         t.applyEdit(e);
       },
       false},
      {"hold for a start", TaskStatus::Stopped, [](ForwardTask& t, auto&) { t.markStarting(); },
       false},
      {"begin a run", TaskStatus::Stopped, [](ForwardTask& t, auto&) { t.beginRun(SysTime{}); },
       true},
      {"attach a run", TaskStatus::Stopped, [](ForwardTask& t, auto& run) { t.attachRun(run); },
       false},
      {"finish a start", TaskStatus::Stopped,
       [](ForwardTask& t, auto&) {
         t.markStarting();
         t.finishStart(TaskStatus::Error, "listen failed");
       },
       true},
      {"stop a run", TaskStatus::Running, [](ForwardTask& t, auto&) { t.stopRun(); }, true},
      {"stop if running", TaskStatus::Running, [](ForwardTask& t, auto&) { t.stopIfRunning(); },
       true},
      {"stop if running, stopped", TaskStatus::Stopped,
       [](ForwardTask& t, auto&) { t.stopIfRunning(); }, false},
      {"stop with an error", TaskStatus::Running,
       [](ForwardTask& t, auto&) { t.stopWithError("quota"); }, true},
      {"a new health verdict", TaskStatus::Running,
       [](ForwardTask& t, auto&) { t.setHealth("degraded"); }, true},
      {"the same health verdict", TaskStatus::Running,
       [](ForwardTask& t, auto&) { t.setHealth("healthy"); }, false},
      {"the own run's side ended", TaskStatus::Running,
       [](ForwardTask& t, auto& run) {
         t.attachRun(run);
         t.markSideEnded(*run);
       },
       true},
      {"another run's side ended", TaskStatus::Running,
       [this](ForwardTask& t, auto&) {
         auto other = makeRun();
         t.markSideEnded(*other);
       },
       false},
      {"counters moved", TaskStatus::Running,
       [](ForwardTask& t, auto&) { t.traffic()->BytesSent += 5; }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TaskInfo info;
    info.ID = "task_1";
    info.Name = "web";
    info.ListenPort = "8080";
    info.TargetAddr = "127.0.0.1:80";
    info.Status = row.status;
    info.HealthStatus = "healthy";
    ForwardTask task(info);
    auto run = makeRun();
    const VersionedInfo before = task.versionedInfo();
    row.update(task, run);
    const VersionedInfo after = task.versionedInfo();
    if (row.changes) {
      EXPECT_GT(after.version, before.version);
    } else {
      EXPECT_EQ(after.version, before.version);
    }
  }
}

}  // namespace
}  // namespace pf
