/*
 * Assembles one metrics reading from the history's totals, the tasks' info and their traffic
 * counters. The task list is taken once, and totals, infos and results keep its order, so one
 * index joins them. The history is held separately for the totals and for the quota use, and the
 * remaining counters are read later with relaxed loads, so figures of a busy task can be moments
 * apart.
 */
#include "tasks/traffic/metrics_snapshot.h"

#include <algorithm>

#include "tasks/quota/task_limits.h"
#include "tasks/task_manager.h"

namespace pf {

MetricsSnapshot takeMetricsSnapshot(TaskManager& manager) {
  const auto tasks = manager.registry().listTasks();
  TrafficHistory::LiveTotals live = manager.traffic().liveTotals(tasks);
  MetricsSnapshot out;
  out.process = live.process;
  out.tasks.resize(tasks.size());
  std::vector<TaskInfo> infos;
  infos.reserve(tasks.size());
  for (const auto& task : tasks) infos.push_back(task->info());
  // Quota use stands as of the last sample, while the live totals also carry what was counted
  // since.
  manager.traffic().fillQuotaUse(infos);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    TaskMetrics& m = out.tasks[i];
    m.info = std::move(infos[i]);
    if (auto end = expiryInstant(m.info.Limits.expiresAt)) {
      m.expiresAtSeconds = std::chrono::duration_cast<std::chrono::seconds>(end->time_since_epoch()).count();
    }
    m.totals = live.tasks[i];
    const TaskTraffic& t = *tasks[i]->traffic();
    m.limitRefusals = t.limitRefusals.load(std::memory_order_relaxed);
    m.dialFailures = t.dialFailures.load(std::memory_order_relaxed);
    m.clientCapRefusals = t.clientCapRefusals.load(std::memory_order_relaxed);
    for (std::size_t b = 0; b < m.dialCounts.size(); ++b) {
      m.dialCounts[b] = t.dialTimes.counts[b].load(std::memory_order_relaxed);
    }
    m.dialSumMicros = t.dialTimes.sumMicros.load(std::memory_order_relaxed);
    if (m.info.Status == TaskStatus::Running) {
      for (std::string& address : effectiveTargets(m.info.TargetAddr, m.info.TargetAddrs)) {
        // The lookup has to come before the next line moves `address` away.
        auto mark = t.targetHealth.get(address);
        m.targets.push_back(TargetState{std::move(address), !mark || mark->up});
      }
    }
    out.openTcp += std::max(m.info.TCPConnections, 0);
    out.openUdp += std::max(m.info.UDPConnections, 0);
  }
  return out;
}

}  // namespace pf
