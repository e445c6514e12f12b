#include "api/task_start_stop.h"

#include <fmt/format.h>

#include <charconv>

#include "api/envelope.h"
#include "api/request_body.h"
#include "forward/conn_pool.h"
#include "forward/health_checker.h"
#include "forward/rate_limiter.h"
#include "forward/self_target.h"
#include "forward/task_runtime.h"
#include "forward/tcp_forwarder.h"
#include "forward/udp_forwarder.h"

namespace pf {

namespace {

constexpr const char* kTargetIsOwnListener = "目标地址不能是任务自身的监听端口";

// Builds the run's state under the task's lock: fresh counters, limiter, pool, checker, policies.
std::shared_ptr<TaskRuntime> prepareRun(ApiContext& api, const std::shared_ptr<ForwardTask>& task) {
  TaskManager& manager = api.manager;
  const Settings& s = manager.settings();
  ForwardTask& t = *task;
  t.TCPConnections.store(0);
  t.UDPConnections.store(0);
  t.BytesSent.store(0);
  t.BytesRecv.store(0);
  t.StartTime = manager.now();
  t.ErrorMessage.clear();

  auto previous = t.runtime;
  auto rt = std::make_shared<TaskRuntime>(task, manager, api.workers);
  rt->name = t.Name;
  rt->listenPort = t.ListenPort;
  rt->firstTarget = t.TargetAddr;
  rt->targets = t.getTargetAddrsLocked();
  rt->proxyProtocol = s.proxyProtocol;

  if (t.RateLimit > 0) {
    rt->rateLimiter = std::make_shared<RateLimiter>(t.RateLimit);
  } else if (manager.globalRateLimiter) {
    rt->rateLimiter = manager.globalRateLimiter;
  } else if (previous) {
    rt->rateLimiter = previous->rateLimiter;
  }

  const std::size_t n = rt->targets.size();
  if (s.connPoolEnabled && n == 1) {
    rt->setConnPool(std::make_shared<ConnPool>(t.TargetAddr, s.connPoolSize, s.tcpDialTimeout));
    manager.addLog(fmt::format("🔗 [{}] 连接池已启用 (大小: {})", t.Name, s.connPoolSize));
  } else if (n > 1) {
    manager.addLog(fmt::format("🔄 [{}] 多目标负载均衡模式 ({}个目标)", t.Name, n));
  }

  const bool checking = s.enableHealthCheck && n >= 1;
  rt->tcpPolicy.timeout = s.tcpDialTimeout;
  rt->udpPolicy.timeout = s.udpReadTimeout;
  rt->udpPolicy.dialAllWhenAllDown = true;
  // Without a checker nothing marks a target up again: a down mark then expires.
  if (!checking) rt->tcpPolicy.markLifetime = rt->udpPolicy.markLifetime = s.healthCheckInterval;
  if (checking) {
    rt->healthChecker =
        std::make_shared<HealthChecker>(task, s.healthCheckInterval, api.workers.next(), manager.console());
    rt->healthChecker->Start();
    manager.addLog(
        fmt::format("💚 [{}] 健康检查已启动 (间隔: {})", t.Name, formatDuration(s.healthCheckInterval)));
  }
  return rt;
}

// Whether the task would forward to its own listener. Resolving may block, so it runs before
// any lock is taken; the port and targets change only while the task is stopped.
bool forwardsToItself(const std::shared_ptr<ForwardTask>& task) {
  std::string listenPort;
  std::vector<std::string> targets;
  {
    std::lock_guard lock(task->mu);
    listenPort = task->ListenPort;
    targets = task->getTargetAddrsLocked();
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(listenPort.data(), listenPort.data() + listenPort.size(), port);
  if (listenPort.empty() || ec != std::errc() || end != listenPort.data() + listenPort.size() || port == 0 ||
      port > 65535)
    return false;  // the listener refuses such a port with its own error
  return !findOwnListenerTarget(targets, static_cast<std::uint16_t>(port)).empty();
}

}  // namespace

HttpReply handleStartTask(ApiContext& api, const RequestContext& ctx) {
  auto request = decodeTaskIdRequest(ctx);
  if (request.refusal) return std::move(*request.refusal);
  const std::string& id = request.id;
  TaskManager& manager = api.manager;

  const auto found = manager.findTask(id);
  const bool loopsToItself = found && forwardsToItself(found);
  std::shared_ptr<ForwardTask> task;
  std::shared_ptr<TaskRuntime> rt;
  std::string refusedName;
  {
    std::shared_lock registry(manager.mu);
    auto it = manager.tasks.find(id);
    if (it == manager.tasks.end()) return respondJSON(failResponse(kMsgTaskNotFound));
    task = it->second;
    std::string port;
    {
      std::lock_guard lock(task->mu);
      port = task->ListenPort;
    }
    bool conflict = false;
    for (const auto& [otherId, other] : manager.tasks) {
      if (otherId == id) continue;
      std::lock_guard lock(other->mu);
      if (other->ListenPort == port && other->Status == TaskStatus::Running) conflict = true;
    }
    std::lock_guard lock(task->mu);
    // A start already under way counts as running: it must not be rebuilt underneath.
    if (task->Status == TaskStatus::Running || task->starting) return respondJSON(failResponse("任务已在运行"));
    if (conflict) return respondJSON(failResponse(fmt::format("端口 {} 已被其他任务使用", port)));
    // Refused like a start whose listeners failed: the task shows the error.
    if (loopsToItself && task == found) {
      task->Status = TaskStatus::Error;
      task->ErrorMessage = kTargetIsOwnListener;
      refusedName = task->Name;
    } else {
      registry.unlock();
      task->starting = true;
      rt = prepareRun(api, task);
      task->runtime = rt;
    }
  }
  if (!rt) {
    manager.addLog(fmt::format("❌ [{}] 启动失败: {}", refusedName, kTargetIsOwnListener));
    manager.notifyEvent("status", task, "启动失败");
    return respondJSON(failResponse(kTargetIsOwnListener));
  }

  auto tcpError = startTCPForwarder(rt);
  auto udpError = startUDPForwarder(rt);

  std::string name;
  std::string listenPort;
  std::string target;
  std::optional<std::string> failure;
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
      // Nothing of a failed start keeps running: the token, pool and checker go with it.
      rt->stop();
      manager.addLog(fmt::format("❌ [{}] 启动失败: TCP和UDP都失败", name));
    } else {
      if (tcpError) {
        task->ErrorMessage = "TCP启动失败: " + *tcpError;
        manager.addLog(fmt::format("⚠ [{}] TCP启动失败，UDP正常", name));
      } else if (udpError) {
        task->ErrorMessage = "UDP启动失败: " + *udpError;
        manager.addLog(fmt::format("⚠ [{}] UDP启动失败，TCP正常", name));
      }
      task->Status = TaskStatus::Running;
    }
  }
  // Events copy the task under its lock, so they go out after it is released.
  if (failure) {
    manager.notifyEvent("status", task, "启动失败");
    return respondJSON(failResponse(*failure));
  }
  manager.addLog(fmt::format("▶ [{}] 任务启动: :{} -> {}", name, listenPort, target));
  manager.notifyEvent("status", task, "任务已启动");
  return respondJSON(okResponse("任务启动成功"));
}

HttpReply handleStopTask(ApiContext& api, const RequestContext& ctx) {
  auto request = decodeTaskIdRequest(ctx);
  if (request.refusal) return std::move(*request.refusal);
  auto task = api.manager.findTask(request.id);
  if (!task) return respondJSON(failResponse(kMsgTaskNotFound));
  std::string name;
  {
    std::lock_guard lock(task->mu);
    if (task->Status != TaskStatus::Running) return respondJSON(failResponse("任务未运行"));
    stopTaskInternal(*task);
    name = task->Name;
  }
  api.manager.addLog(fmt::format("⏹ [{}] 任务停止", name));
  api.manager.notifyEvent("status", task, "任务已停止");
  return respondJSON(okResponse("任务已停止"));
}

void stopTaskInternal(ForwardTask& task) {
  if (task.runtime) task.runtime->stop();
  task.Status = TaskStatus::Stopped;
}

}  // namespace pf
