// A task's life: start, stop, stop-all and shutdown. The run is built from a plain
// configuration; what it reports comes back here through its callbacks.
#include "tasks/task_runs.h"

#include <fmt/format.h>

#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/text.h"
#include "forward/health/health_checker.h"
#include "forward/rate_limiter.h"
#include "forward/upstream/self_target.h"
#include "forward/task_runtime.h"
#include "tasks/task_file.h"
#include "tasks/task_manager.h"

namespace pf {

namespace {

constexpr const char* kTargetIsOwnListener = "目标地址不能是任务自身的监听端口";

// Whether the task would forward to its own listener. Resolving may block, so it runs with no
// lock held, while the start's hold keeps edits of the port and targets waiting.
bool forwardsToItself(const std::string& listenPort, const std::vector<std::string>& targets) {
  auto port = parsePort(listenPort);
  // The listener refuses such a port with its own error.
  if (!port || *port == 0) return false;
  return !findOwnListenerTarget(targets, *port).empty();
}

}  // namespace

void stopTaskInternal(ForwardTask& task) {
  if (task.runtime) task.runtime->stop();
  task.Status = TaskStatus::Stopped;
}

std::function<bool(const char* health)> healthReporter(const std::shared_ptr<ForwardTask>& task) {
  return [weak = std::weak_ptr<ForwardTask>(task)](const char* health) {
    auto t = weak.lock();
    if (!t) return false;
    std::lock_guard lock(t->mu);
    t->HealthStatus = health;
    return t->Status == TaskStatus::Running;
  };
}

std::shared_ptr<TaskRuntime> TaskManager::prepareRun(const std::shared_ptr<ForwardTask>& task) {
  const Settings& s = settings_;
  ForwardTask& t = *task;
  t.traffic->resetCounters();
  t.StartTime = now();
  t.ErrorMessage.clear();

  RunConfig config;
  config.name = t.Name;
  config.listenPort = t.ListenPort;
  config.firstTarget = t.TargetAddr;
  config.targets = t.getTargetAddrsLocked();
  config.maxConns = t.MaxConns;
  config.proxyProtocol = s.proxyProtocol;
  config.tcpReadTimeout = s.tcpReadTimeout;
  config.udpReadTimeout = s.udpReadTimeout;
  config.tcpBuffer = static_cast<std::size_t>(s.tcpBuffer);
  if (t.RateLimit > 0) {
    config.rateLimiter = std::make_shared<RateLimiter>(t.RateLimit);
  } else if (globalRateLimiter_) {
    config.rateLimiter = globalRateLimiter_;
  } else if (t.runtime) {
    config.rateLimiter = t.runtime->config().rateLimiter;
  }

  const std::size_t n = config.targets.size();
  if (s.connPoolEnabled && n == 1) {
    config.poolSize = static_cast<std::size_t>(s.connPoolSize);
    config.poolDialTimeout = s.tcpDialTimeout;
    addLog(fmt::format("🔗 [{}] 连接池已启用 (大小: {})", t.Name, s.connPoolSize));
  } else if (n > 1) {
    addLog(fmt::format("🔄 [{}] 多目标负载均衡模式 ({}个目标)", t.Name, n));
  }

  const bool checking = s.enableHealthCheck && n >= 1;
  config.tcpPolicy.timeout = s.tcpDialTimeout;
  config.udpPolicy.timeout = s.udpReadTimeout;
  // A target marked down by one failed dial (a restart of the target, a blink of the network)
  // must not turn into refusals until the next probe: when every target is marked down, each
  // is dialled anyway, and a dial that succeeds marks its target up again.
  config.tcpPolicy.dialAllWhenAllDown = config.udpPolicy.dialAllWhenAllDown = true;
  config.tcpPolicy.ownPort = config.udpPolicy.ownPort = parsePort(t.ListenPort).value_or(0);
  // Without a checker nothing marks a target up again: a down mark then expires.
  if (!checking) config.tcpPolicy.markLifetime = config.udpPolicy.markLifetime = s.healthCheckInterval;
  if (checking) {
    config.healthInterval =
        s.healthCheckInterval > Duration::zero() ? s.healthCheckInterval : HealthChecker::kDefaultInterval;
  }

  RunReports reports;
  reports.log = [this](std::string_view line) { addLog(line); };
  reports.sideEnded = [weak = std::weak_ptr<ForwardTask>(task)](const TaskRuntime& run) {
    auto owner = weak.lock();
    if (!owner) return;
    std::lock_guard lock(owner->mu);
    if (owner->runtime.get() == &run && owner->Status == TaskStatus::Running) owner->Status = TaskStatus::Stopped;
  };
  reports.health = healthReporter(task);

  auto rt = std::make_shared<TaskRuntime>(std::move(config), t.traffic, std::move(reports),
                                          TaskRuntime::Services{*workers_, *console_, connections_});
  if (checking) addLog(fmt::format("💚 [{}] 健康检查已启动 (间隔: {})", t.Name, formatDuration(s.healthCheckInterval)));
  return rt;
}

TaskOutcome TaskManager::startTask(const std::string& id) {
  if (!workers_) throw std::logic_error("a task manager without workers cannot start a task");
  std::shared_ptr<ForwardTask> task;
  std::string listenPort;
  std::vector<std::string> targets;
  {
    std::shared_lock registry(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return TaskOutcome::refused(kMsgTaskNotFound);
    task = it->second;
    std::string port;
    {
      std::lock_guard lock(task->mu);
      port = task->ListenPort;
    }
    bool conflict = false;
    for (const auto& [otherId, other] : tasks_) {
      if (otherId == id) continue;
      std::lock_guard lock(other->mu);
      if (other->ListenPort == port && other->Status == TaskStatus::Running) conflict = true;
    }
    std::lock_guard lock(task->mu);
    // A start already under way counts as running: it must not be rebuilt underneath.
    if (task->Status == TaskStatus::Running || task->starting) return TaskOutcome::refused("任务已在运行");
    if (conflict) return TaskOutcome::refused(fmt::format("端口 {} 已被其他任务使用", port));
    task->starting = true;
    listenPort = task->ListenPort;
    targets = task->getTargetAddrsLocked();
  }
  // From here on the start holds the task: edits wait for its outcome, a delete is refused.
  std::shared_ptr<TaskRuntime> rt;
  std::string name;
  if (forwardsToItself(listenPort, targets)) {
    {
      std::lock_guard lock(task->mu);
      // Refused like a start whose listeners failed: the task shows the error.
      task->Status = TaskStatus::Error;
      task->ErrorMessage = kTargetIsOwnListener;
      task->starting = false;
      name = task->Name;
    }
    task->startEnded.notify_all();
    addLog(fmt::format("❌ [{}] 启动失败: {}", name, kTargetIsOwnListener));
    notifyEvent("status", task, "启动失败");
    return TaskOutcome::refused(kTargetIsOwnListener);
  }
  {
    std::lock_guard lock(task->mu);
    rt = prepareRun(task);
    task->runtime = rt;
  }

  const TaskRuntime::Opened opened = rt->start();
  const Failure& tcpError = opened.tcp;
  const Failure& udpError = opened.udp;

  std::string target;
  Failure failure;
  {
    std::lock_guard lock(task->mu);
    task->starting = false;
    name = task->Name;
    listenPort = task->ListenPort;
    target = task->TargetAddr;
    if (tcpError && udpError) {
      task->Status = TaskStatus::Error;
      task->ErrorMessage = fmt::format("TCP: {}, UDP: {}", *tcpError, *udpError);
      failure = task->ErrorMessage;
      addLog(fmt::format("❌ [{}] 启动失败: TCP和UDP都失败", name));
    } else {
      if (tcpError) {
        task->ErrorMessage = "TCP启动失败: " + *tcpError;
        addLog(fmt::format("⚠ [{}] TCP启动失败，UDP正常", name));
      } else if (udpError) {
        task->ErrorMessage = "UDP启动失败: " + *udpError;
        addLog(fmt::format("⚠ [{}] UDP启动失败，TCP正常", name));
      }
      task->Status = TaskStatus::Running;
    }
  }
  task->startEnded.notify_all();
  // Events copy the task under its lock, so they go out after it is released.
  if (failure) {
    notifyEvent("status", task, "启动失败");
    return TaskOutcome::refused(*failure);
  }
  addLog(fmt::format("▶ [{}] 任务启动: :{} -> {}", name, listenPort, target));
  notifyEvent("status", task, "任务已启动");
  return TaskOutcome::ok("任务启动成功");
}

TaskOutcome TaskManager::stopTask(const std::string& id) {
  auto task = findTask(id);
  if (!task) return TaskOutcome::refused(kMsgTaskNotFound);
  std::string name;
  {
    std::lock_guard lock(task->mu);
    if (task->Status != TaskStatus::Running) return TaskOutcome::refused("任务未运行");
    stopTaskInternal(*task);
    name = task->Name;
  }
  addLog(fmt::format("⏹ [{}] 任务停止", name));
  notifyEvent("status", task, "任务已停止");
  return TaskOutcome::ok("任务已停止");
}

void TaskManager::stopAllTasks() {
  std::vector<std::thread> stops;
  for (const auto& task : listTasks()) {
    std::lock_guard lock(task->mu);
    if (task->Status != TaskStatus::Running) continue;
    stops.emplace_back([task] {
      std::lock_guard stopLock(task->mu);
      stopTaskInternal(*task);
    });
  }
  for (auto& t : stops) t.join();
}

Failure TaskManager::Shutdown(Duration limit) {
  console().diag("🛑 开始优雅关闭...");
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();

  // The work goes on after a time-out; the process exit that follows ends it.
  shutdownWorker_ = std::thread([this, done] {
    stopAllTasks();
    saveConfig(*this);
    cancelShutdownCtx();
    done->set_value();
  });

  if (finished.wait_for(limit) == std::future_status::ready) {
    console().diag("✅ 优雅关闭完成");
    return std::nullopt;
  }
  console().diag("⚠️ 关闭超时");
  return std::string("context deadline exceeded");
}

}  // namespace pf
