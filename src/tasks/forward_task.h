#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/time_text.h"
#include "forward/client_cap.h"
#include "forward/task_traffic.h"
#include "tasks/task_edit.h"
#include "tasks/task_info.h"

namespace pf {

class RateLimiter;
class TaskAccess;
class TaskRuntime;

// What the registry's checks read of a task, taken at one moment.
struct TaskState {
  std::string name{};
  std::string listenPort{};
  TaskStatus status = TaskStatus::Stopped;
  bool starting = false;
  // Running, or held by a start under way: neither started again nor removed.
  bool busy() const { return status == TaskStatus::Running || starting; }
};

// A task's public form with the number of the last change of its record (see nextChange).
struct VersionedInfo {
  TaskInfo info{};
  std::uint64_t version = 0;
};

// What an edit did: nothing while a start held the task; otherwise the new fields are in,
// after the run was stopped if there was one.
struct EditEffect {
  bool refused = false;
  bool stopped = false;
  std::string oldName{};
};

// One forwarding task: the fields of its public form, which only it touches, and the run it
// holds. Callers read snapshots and change it through named updates, each under its own lock.
// The counters live in `traffic()`, which the task shares with its runs.
class ForwardTask {
 public:
  // The counters start at the ones `info` gives.
  explicit ForwardTask(const TaskInfo& info);
  ForwardTask(const ForwardTask&) = delete;
  ForwardTask& operator=(const ForwardTask&) = delete;

  // Set at creation, never changed.
  const std::string& id() const { return ID; }
  // Counters, rotation cursor and target marks; the same object for the task's whole life.
  const std::shared_ptr<TaskTraffic>& traffic() const { return traffic_; }
  // The per-client cap every run of the task shares; the same object for the task's whole life.
  const std::shared_ptr<ClientCap>& clientCap() const { return clientCap_; }
  // The access list its runs check new clients against; the same object for the task's whole life.
  const std::shared_ptr<TaskAccess>& access() const { return access_; }
  // The PROXY header choice its runs read per new client; the same object for the task's whole life.
  std::shared_ptr<const ProxySetting> proxySetting() const { return proxy_; }
  // The balance policy its runs' dials read; the same object for the task's whole life.
  const std::shared_ptr<TaskBalance>& balance() const { return balance_; }

  // The whole public form.
  TaskInfo info() const;
  // The public form and its record's version, read together.
  VersionedInfo versionedInfo() const;
  // Takes a new record version. The registry calls it as it puts the task in, under its lock, so
  // that a list read before then sees the task as new after it, however long ago it was made.
  void markListed();
  // The copy events carry: identity, status, counters, start time and error only.
  TaskInfo eventSnapshot() const;
  TaskState state() const;
  // The targets traffic goes to (see effectiveTargets).
  std::vector<std::string> getTargetAddrs() const;
  // The current or last run; kept after a stop.
  std::shared_ptr<TaskRuntime> currentRun() const;

  // Holds the task for a start; false when it is busy. Until `finishStart`, edits wait for
  // the outcome, so that what listens always matches the record.
  bool markStarting();
  // Zeroes the counters, stamps the start and clears the error; answers the task as the new
  // run is to see it.
  TaskInfo beginRun(SysTime now);
  void attachRun(std::shared_ptr<TaskRuntime> run);
  // Ends the start the task was held for, leaving it in `status` with `errorMessage`;
  // answers the task as it then is.
  TaskInfo finishStart(TaskStatus status, std::string errorMessage);
  // Waits until no start holds the task, for `limit` at the most.
  void awaitStartEnd(Duration limit);

  // Takes the edit's name, port, targets and limits and clears the error, stopping the run
  // first when the task runs, unless the edit changes its limits, rate, per-client cap, access
  // lists, PROXY choice and balance policy alone (a new rate then goes to the run's own limiter, a
  // new cap to the shared one, new lists, a new choice and a new policy to the run's next clients);
  // refused while a start holds the task.
  EditEffect applyEdit(const TaskEdit& edit);
  // The one tear-down of a run: closes what it holds and sets the task "stopped". Does not
  // wait for the relays, which end as their sockets close.
  void stopRun();
  // Tears the run down when the task runs, and answers its name then; nothing otherwise.
  std::optional<std::string> stopIfRunning();
  // Tears the run down as one that may not go on, leaving the task "error" with `reason`;
  // answers the task's name, or nothing when it did not run.
  std::optional<std::string> stopWithError(std::string reason);
  TaskLimits limits() const;
  // Keeps a probe pass's verdict as the health summary and answers whether the task runs.
  bool setHealth(const char* health);
  // The last loop of one side of `run` ended: the task no longer runs, if that run is its own.
  void markSideEnded(const TaskRuntime& run);

 private:
  TaskInfo infoLocked() const;
  // `retuned`: the run's own limiter, when it is to take the edit's new rate.
  EditEffect applyEditLocked(const TaskEdit& edit, std::shared_ptr<RateLimiter>& retuned);
  void stopRunLocked();
  // Every change of a field of the public form other than the counters calls this.
  void markChangedLocked();

  const std::string ID;
  const std::int32_t MaxConns;
  const std::shared_ptr<TaskTraffic> traffic_ = std::make_shared<TaskTraffic>();
  const std::shared_ptr<ClientCap> clientCap_ = std::make_shared<ClientCap>();
  const std::shared_ptr<TaskAccess> access_;
  const std::shared_ptr<ProxySetting> proxy_;
  const std::shared_ptr<TaskBalance> balance_ = std::make_shared<TaskBalance>();

  mutable std::mutex recordMu_;
  // Guarded by recordMu_.
  std::string Name;
  std::string ListenPort;
  std::string TargetAddr;
  std::vector<std::string> TargetAddrs;
  TaskStatus Status = TaskStatus::Stopped;
  std::optional<SysTime> StartTime;
  std::string ErrorMessage;
  std::string HealthStatus;
  TaskLimits limits_;
  std::int64_t RateLimit;
  AccessLists accessLists_;
  std::shared_ptr<TaskRuntime> run_;
  bool starting_ = false;
  std::uint64_t version_;
  std::condition_variable startEnded_;
};

}  // namespace pf
