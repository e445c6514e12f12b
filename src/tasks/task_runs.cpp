#include "tasks/task_runs.h"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>
#include <thread>
#include <vector>

#include "common/error_text.h"
#include "common/text.h"
#include "forward/health/health_checker.h"
#include "forward/rate_limiter.h"
#include "forward/task_runtime.h"
#include "forward/upstream/self_target.h"

namespace pf {

namespace {

constexpr const char* kTargetIsOwnListener = "目标地址不能是任务自身的监听端口";
constexpr const char* kMsgNoDescriptors = "文件描述符不足";

bool outOfDescriptors(const Failure& error) {
  return error && error->find(kNoDescriptorsText) != std::string::npos;
}

// Whether the task would forward to its own listener. Resolving may block, so it runs with no
// lock held, while the start's hold keeps edits of the port and targets waiting.
bool forwardsToItself(const std::string& listenPort, const std::vector<std::string>& targets) {
  auto port = parsePort(listenPort);
  // The listener refuses such a port with its own error.
  if (!port || *port == 0) return false;
  return !findOwnListenerTarget(targets, *port).empty();
}

}  // namespace

std::function<bool(const char* health)> healthReporter(const std::shared_ptr<ForwardTask>& task) {
  return [weak = std::weak_ptr<ForwardTask>(task)](const char* health) {
    auto t = weak.lock();
    return t && t->setHealth(health);
  };
}

TaskRuns::TaskRuns(const Settings& settings, Workers* workers, Console& console, GlobalConnections& connections,
                   std::function<SysTime()> clock, TaskRegistry& registry, ActivityLog& activity,
                   LiveEvents& events, TrafficHistory& traffic, std::optional<std::uint64_t> listenerDescriptors)
    : settings_(settings),
      workers_(workers),
      console_(console),
      connections_(connections),
      clock_(std::move(clock)),
      registry_(registry),
      activity_(activity),
      events_(events),
      traffic_(traffic),
      listenerBudget_(listenerDescriptors) {
  if (settings_.rateLimit > 0) globalRateLimiter_ = std::make_shared<RateLimiter>(settings_.rateLimit);
}

std::shared_ptr<TaskRuntime> TaskRuns::prepareRun(const std::shared_ptr<ForwardTask>& task) {
  const Settings& s = settings_;
  TaskInfo t;
  // Bytes that late relays of the last run added since the last sample count before the zeroing.
  traffic_.sampleThenReset(task, [&] { t = task->beginRun(clock_()); });

  RunConfig config;
  config.name = t.Name;
  config.listenPort = t.ListenPort;
  config.firstTarget = t.TargetAddr;
  config.targets = effectiveTargets(t.TargetAddr, t.TargetAddrs);
  config.maxConns = t.MaxConns;
  config.proxyProtocol = s.proxyProtocol;
  config.proxySetting = task->proxySetting();
  config.tcpReadTimeout = s.tcpReadTimeout;
  config.udpReadTimeout = s.udpReadTimeout;
  config.tcpBuffer = static_cast<std::size_t>(s.tcpBuffer);
  config.clientCap = task->clientCap();
  // The run's own limiter, even at rate 0, so that an edit can give it a rate live.
  config.rateLimiter = RateLimiter::forTask(t.RateLimit, globalRateLimiter_);

  const std::size_t n = config.targets.size();
  if (s.connPoolEnabled && n == 1) {
    config.poolSize = static_cast<std::size_t>(s.connPoolSize);
    config.poolDialTimeout = s.tcpDialTimeout;
    activity_.addLog(fmt::format("🔗 [{}] 连接池已启用 (大小: {})", t.Name, s.connPoolSize));
  } else if (n > 1) {
    activity_.addLog(fmt::format("🔄 [{}] 多目标负载均衡模式 ({}个目标)", t.Name, n));
  }

  const bool checking = s.enableHealthCheck && n >= 1;
  config.tcpPolicy.timeout = s.tcpDialTimeout;
  config.udpPolicy.timeout = s.udpReadTimeout;
  // A target marked down by one failed dial (a restart of the target, a blink of the network)
  // must not turn into refusals until the next probe: when every target is marked down, each
  // is dialled anyway, and a dial that succeeds marks its target up again.
  config.tcpPolicy.dialAllWhenAllDown = config.udpPolicy.dialAllWhenAllDown = true;
  config.tcpPolicy.ownPort = config.udpPolicy.ownPort = parsePort(t.ListenPort).value_or(0);
  config.balance = task->balance();
  config.targetLoads = std::make_shared<TargetLoads>(n);
  config.tcpPolicy.balance = config.udpPolicy.balance = config.balance.get();
  config.tcpPolicy.loads = config.udpPolicy.loads = config.targetLoads.get();
  // Without a checker nothing marks a target up again: a down mark then expires.
  if (!checking) config.tcpPolicy.markLifetime = config.udpPolicy.markLifetime = s.healthCheckInterval;
  if (checking) {
    config.healthInterval =
        s.healthCheckInterval > Duration::zero() ? s.healthCheckInterval : HealthChecker::kDefaultInterval;
  }
  // Given even without lists, so that lists added while the run goes on apply to it.
  config.access = task->access();

  RunReports reports;
  reports.log = [this](std::string_view line) { activity_.addLog(line); };
  reports.sideEnded = [weak = std::weak_ptr<ForwardTask>(task)](const TaskRuntime& run) {
    if (auto owner = weak.lock()) owner->markSideEnded(run);
  };
  reports.health = healthReporter(task);

  auto rt = std::make_shared<TaskRuntime>(std::move(config), task->traffic(), std::move(reports),
                                          TaskRuntime::Services{*workers_, console_, connections_});
  if (checking) {
    activity_.addLog(fmt::format("💚 [{}] 健康检查已启动 (间隔: {})", t.Name, formatDuration(s.healthCheckInterval)));
  }
  task->attachRun(rt);
  return rt;
}

std::uint64_t TaskRuns::descriptorsPerRun() const { return 2 * static_cast<std::uint64_t>(workers_->size()); }

std::optional<LimitBreach> TaskRuns::limitBreach(const std::string& name,
                                                 const ForwardTask& task) const {
  const TaskLimits limits = task.limits();
  if (limits.quotaBytes == 0 && limits.expiresAt.empty()) return std::nullopt;
  return findLimitBreach(name, limits, traffic_.quotaUse(task.id(), limits.quotaResetDay),
                         clock_());
}

TaskOutcome TaskRuns::startTask(const std::string& id) {
  if (!workers_) throw std::logic_error("a task manager without workers cannot start a task");
  auto hold = registry_.holdForStart(id);
  if (hold.refusal) return TaskOutcome::refused(*hold.refusal);
  const std::shared_ptr<ForwardTask>& task = hold.task;
  // From here on the start holds the task: edits wait for its outcome, a delete is refused.
  // Refused like a start whose listeners failed: the task shows the error.
  auto refuse = [&](const std::string& reason) {
    const TaskInfo ended = task->finishStart(TaskStatus::Error, reason);
    activity_.addLog(fmt::format("❌ [{}] 启动失败: {}", ended.Name, reason));
    events_.notifyEvent("status", task, "启动失败");
    return TaskOutcome::refused(reason);
  };
  if (auto breach = limitBreach(task->state().name, *task)) return refuse(breach->reason);
  if (forwardsToItself(task->state().listenPort, task->getTargetAddrs()))
    return refuse(kTargetIsOwnListener);
  const std::uint64_t needed = descriptorsPerRun();
  ListenerBudget::Share descriptors = listenerBudget_.take(needed);
  if (!descriptors) {
    return refuse(fmt::format("{}: 运行中任务的监听已占用 {} 个（上限 {} 个），本任务还需 {} 个", kMsgNoDescriptors,
                              listenerBudget_.held(), listenerBudget_.capacity().value_or(0), needed));
  }

  const std::shared_ptr<TaskRuntime> run = prepareRun(task);
  TaskRuntime::Opened opened;
  try {
    opened = run->start();
  } catch (const boost::system::system_error& e) {
    // A side's own helper found no descriptor after the other side opened: close what did.
    run->stop();
    if (e.code() == boost::asio::error::no_descriptors) {
      return refuse(fmt::format("{}: {}", kMsgNoDescriptors, errorText(e.code())));
    }
    return refuse(errorText(e.code()));
  }
  const Failure& tcpError = opened.tcp;
  const Failure& udpError = opened.udp;
  const bool starved = outOfDescriptors(tcpError) || outOfDescriptors(udpError);
  const bool failed = (tcpError && udpError) || starved;
  std::string error;
  if (starved) {
    // The relays took what the budget left: the side that opened closes again.
    if (!(tcpError && udpError)) run->stop();
    error = fmt::format("{}: {}", kMsgNoDescriptors, *(outOfDescriptors(tcpError) ? tcpError : udpError));
  } else if (failed) {
    error = fmt::format("TCP: {}, UDP: {}", *tcpError, *udpError);
  } else if (tcpError) {
    error = "TCP启动失败: " + *tcpError;
  } else if (udpError) {
    error = "UDP启动失败: " + *udpError;
  }
  // Kept by the task until its run stops; a failed start gives the share back here.
  if (!failed) task->keepDescriptors(std::move(descriptors));
  const TaskInfo ended = task->finishStart(failed ? TaskStatus::Error : TaskStatus::Running, error);

  // Events copy the task under its lock, so they go out after the start is finished.
  if (starved) {
    activity_.addLog(fmt::format("❌ [{}] 启动失败: {}", ended.Name, error));
    events_.notifyEvent("status", task, "启动失败");
    return TaskOutcome::refused(error);
  }
  if (failed) {
    activity_.addLog(fmt::format("❌ [{}] 启动失败: TCP和UDP都失败", ended.Name));
    events_.notifyEvent("status", task, "启动失败");
    return TaskOutcome::refused(error);
  }
  if (tcpError) {
    activity_.addLog(fmt::format("⚠ [{}] TCP启动失败，UDP正常", ended.Name));
  } else if (udpError) {
    activity_.addLog(fmt::format("⚠ [{}] UDP启动失败，TCP正常", ended.Name));
  }
  activity_.addLog(fmt::format("▶ [{}] 任务启动: :{} -> {}", ended.Name, ended.ListenPort, ended.TargetAddr));
  events_.notifyEvent("status", task, "任务已启动");
  return TaskOutcome::ok("任务启动成功");
}

TaskOutcome TaskRuns::stopTask(const std::string& id) {
  auto task = registry_.findTask(id);
  if (!task) return TaskOutcome::refused(kMsgTaskNotFound);
  auto name = task->stopIfRunning();
  if (!name) return TaskOutcome::refused("任务未运行");
  traffic_.sampleTask(task);
  activity_.addLog(fmt::format("⏹ [{}] 任务停止", *name));
  events_.notifyEvent("status", task, "任务已停止");
  return TaskOutcome::ok("任务已停止");
}

void TaskRuns::stopTasksOverLimits() {
  for (const auto& task : registry_.listTasks()) {
    const TaskState state = task->state();
    if (state.status != TaskStatus::Running) continue;
    auto breach = limitBreach(state.name, *task);
    if (!breach || !task->stopWithError(breach->reason)) continue;
    traffic_.sampleTask(task);
    activity_.addLog(breach->logLine);
    events_.notifyEvent("status", task, "任务已停止");
  }
}

void TaskRuns::stopAllTasks() {
  std::vector<std::thread> stops;
  for (const auto& task : registry_.listTasks()) {
    if (task->state().status != TaskStatus::Running) continue;
    stops.emplace_back([this, task] {
      task->stopRun();
      traffic_.sampleTask(task);
    });
  }
  for (auto& t : stops) t.join();
}

}  // namespace pf
