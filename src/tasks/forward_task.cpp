#include "tasks/forward_task.h"

#include "forward/access/task_access.h"
#include "forward/rate_limiter.h"
#include "forward/task_runtime.h"
#include "tasks/view/change_counter.h"

namespace pf {

ForwardTask::ForwardTask(const TaskInfo& i)
    : ID(i.ID),
      MaxConns(i.MaxConns),
      access_(std::make_shared<TaskAccess>()),
      proxy_(std::make_shared<ProxySetting>(i.Proxy)),
      Name(i.Name),
      ListenPort(i.ListenPort),
      TargetAddr(i.TargetAddr),
      TargetAddrs(i.TargetAddrs),
      Status(i.Status),
      StartTime(i.StartTime),
      ErrorMessage(i.ErrorMessage),
      HealthStatus(i.HealthStatus),
      limits_(i.Limits),
      RateLimit(i.RateLimit),
      version_(nextChange()) {
  clientCap_->setLimit(i.MaxConnsPerClient);
  // Lists that do not parse were dropped where they were read.
  if (!access_->set(i.Access)) accessLists_ = i.Access;
  balance_->set(i.Balancing);
  traffic_->TCPConnections.store(i.TCPConnections);
  traffic_->UDPConnections.store(i.UDPConnections);
  traffic_->BytesSent.store(i.BytesSent);
  traffic_->BytesRecv.store(i.BytesRecv);
}

TaskInfo ForwardTask::infoLocked() const {
  TaskInfo t;
  t.ID = ID;
  t.Name = Name;
  t.ListenPort = ListenPort;
  t.TargetAddr = TargetAddr;
  t.TargetAddrs = TargetAddrs;
  t.Status = Status;
  t.TCPConnections = traffic_->TCPConnections.load(std::memory_order_relaxed);
  t.UDPConnections = traffic_->UDPConnections.load(std::memory_order_relaxed);
  t.BytesSent = traffic_->BytesSent.load(std::memory_order_relaxed);
  t.BytesRecv = traffic_->BytesRecv.load(std::memory_order_relaxed);
  t.StartTime = StartTime;
  t.ErrorMessage = ErrorMessage;
  t.MaxConns = MaxConns;
  t.RateLimit = RateLimit;
  t.HealthStatus = HealthStatus;
  t.Limits = limits_;
  t.MaxConnsPerClient = clientCap_->limit();
  t.ClientCapRefused = traffic_->clientCapRefusals.load(std::memory_order_relaxed);
  t.Access = accessLists_;
  t.AccessRefused = traffic_->accessRefusals.load(std::memory_order_relaxed);
  t.Proxy = proxy_->mode();
  t.Balancing = balance_->get();
  return t;
}

TaskInfo ForwardTask::info() const {
  std::lock_guard lock(recordMu_);
  return infoLocked();
}

VersionedInfo ForwardTask::versionedInfo() const {
  std::lock_guard lock(recordMu_);
  return VersionedInfo{infoLocked(), version_};
}

void ForwardTask::markChangedLocked() { version_ = nextChange(); }

void ForwardTask::markListed() {
  std::lock_guard lock(recordMu_);
  markChangedLocked();
}

TaskInfo ForwardTask::eventSnapshot() const {
  TaskInfo t = info();
  // Events leave out the settings and the health summary; the list answer carries those.
  t.TargetAddrs.clear();
  t.MaxConns = 0;
  t.RateLimit = 0;
  t.HealthStatus.clear();
  t.Limits = TaskLimits{};
  t.MaxConnsPerClient = 0;
  t.Access = AccessLists{};
  t.Proxy = ProxyMode::Follow;
  t.Balancing = Balance::RoundRobin;
  return t;
}

TaskState ForwardTask::state() const {
  std::lock_guard lock(recordMu_);
  return TaskState{Name, ListenPort, Status, starting_};
}

std::vector<std::string> ForwardTask::getTargetAddrs() const {
  std::lock_guard lock(recordMu_);
  return effectiveTargets(TargetAddr, TargetAddrs);
}

std::shared_ptr<TaskRuntime> ForwardTask::currentRun() const {
  std::lock_guard lock(recordMu_);
  return run_;
}

// Test and set share one lock, so of two simultaneous starts just one gets true. That caller owes
// a finishStart, even on failure, or applyEdit would keep refusing.
bool ForwardTask::markStarting() {
  std::lock_guard lock(recordMu_);
  if (TaskState{.status = Status, .starting = starting_}.busy()) return false;
  starting_ = true;
  return true;
}

TaskInfo ForwardTask::beginRun(SysTime now) {
  std::lock_guard lock(recordMu_);
  traffic_->resetCounters();
  StartTime = now;
  ErrorMessage.clear();
  markChangedLocked();
  return infoLocked();
}

void ForwardTask::attachRun(std::shared_ptr<TaskRuntime> run) {
  std::lock_guard lock(recordMu_);
  run_ = std::move(run);
}

TaskInfo ForwardTask::finishStart(TaskStatus status, std::string errorMessage) {
  TaskInfo now;
  {
    std::lock_guard lock(recordMu_);
    starting_ = false;
    Status = status;
    ErrorMessage = std::move(errorMessage);
    markChangedLocked();
    now = infoLocked();
  }
  startEnded_.notify_all();
  return now;
}

void ForwardTask::awaitStartEnd(Duration limit) {
  std::unique_lock lock(recordMu_);
  // The result is dropped, so a timeout looks like a finished start; applyEdit tests starting_
  // again under the lock.
  startEnded_.wait_for(lock, limit, [&] { return !starting_; });
}

EditEffect ForwardTask::applyEdit(const TaskEdit& edit) {
  std::shared_ptr<RateLimiter> retuned;
  EditEffect effect = applyEditLocked(edit, retuned);
  // The limiter's lock is taken alone, after the task's.
  if (retuned) retuned->setRate(*edit.rateLimit);
  return effect;
}

EditEffect ForwardTask::applyEditLocked(const TaskEdit& edit, std::shared_ptr<RateLimiter>& retuned) {
  std::lock_guard lock(recordMu_);
  if (starting_) return EditEffect{.refused = true};
  markChangedLocked();
  EditEffect effect{.oldName = Name};
  const std::int64_t oldRate = RateLimit;
  const std::int64_t newRate = edit.rateLimit.value_or(oldRate);
  const bool settingsAlone = edit.settingsAlone(Name, ListenPort, TargetAddr, TargetAddrs);
  limits_ = edit.limits.appliedTo(limits_);
  RateLimit = newRate;
  // New clients of the running task meet the new cap at once.
  if (edit.maxConnsPerClient) clientCap_->setLimit(*edit.maxConnsPerClient);
  AccessLists lists{edit.allowList.value_or(accessLists_.allow), edit.denyList.value_or(accessLists_.deny)};
  // A run reads the task's list for each new client: it takes the new lists at once.
  if (lists != accessLists_ && !access_->set(lists)) accessLists_ = std::move(lists);
  // A run reads it per new client, so a run that goes on takes it at once.
  if (edit.proxyMode) proxy_->set(*edit.proxyMode);
  // Read by each new client's dial: a run takes it at once, a restarted one from the start.
  if (edit.balance) balance_->set(*edit.balance);
  // The run reads no limit: the next check applies the new ones to it. Its own limiter takes
  // the new rate, 0 included, under the relays it paces now.
  if (settingsAlone && Status == TaskStatus::Running) {
    if (newRate != oldRate && run_) retuned = run_->config().rateLimiter;
    return effect;
  }
  if (Status == TaskStatus::Running) {
    stopRunLocked();
    effect.stopped = true;
  }
  Name = edit.name;
  ListenPort = edit.listenPort;
  TargetAddr = edit.targetAddr;
  TargetAddrs = edit.targetAddrs;
  ErrorMessage.clear();
  return effect;
}

void ForwardTask::stopRunLocked() {
  if (run_) run_->stop();
  Status = TaskStatus::Stopped;
  markChangedLocked();
}

void ForwardTask::stopRun() {
  std::lock_guard lock(recordMu_);
  stopRunLocked();
}

std::optional<std::string> ForwardTask::stopIfRunning() {
  std::lock_guard lock(recordMu_);
  if (Status != TaskStatus::Running) return std::nullopt;
  stopRunLocked();
  return Name;
}

std::optional<std::string> ForwardTask::stopWithError(std::string reason) {
  std::lock_guard lock(recordMu_);
  if (Status != TaskStatus::Running) return std::nullopt;
  stopRunLocked();
  Status = TaskStatus::Error;
  ErrorMessage = std::move(reason);
  return Name;
}

TaskLimits ForwardTask::limits() const {
  std::lock_guard lock(recordMu_);
  return limits_;
}

bool ForwardTask::setHealth(const char* health) {
  std::lock_guard lock(recordMu_);
  // A probe pass repeats the same verdict every few seconds: only a new one is a change.
  if (HealthStatus != health) {
    HealthStatus = health;
    markChangedLocked();
  }
  return Status == TaskStatus::Running;
}

void ForwardTask::markSideEnded(const TaskRuntime& run) {
  std::lock_guard lock(recordMu_);
  if (run_.get() == &run && Status == TaskStatus::Running) {
    Status = TaskStatus::Stopped;
    markChangedLocked();
  }
}

}  // namespace pf
