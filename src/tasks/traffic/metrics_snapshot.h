#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "forward/dial_times.h"
#include "tasks/task_info.h"
#include "tasks/traffic/traffic_record.h"

namespace pf {

class TaskManager;

// One target of a task and whether its last dial or probe reached it (a target never tried counts
// as up, as the rotation takes it).
struct TargetState {
  std::string address;
  bool up = true;
};

// What the metrics show of one task, read at one moment.
struct TaskMetrics {
  // Identity, status and open connections.
  TaskInfo info;
  // Over all runs and restarts, up to the byte the relays have counted.
  TrafficTotals totals{};
  std::uint64_t limitRefusals = 0;
  std::uint64_t dialFailures = 0;
  std::uint64_t clientCapRefusals = 0;
  // Not cumulative, one per bucket of DialTimes.
  std::array<std::uint64_t, DialTimes::kBoundsMicros.size() + 1> dialCounts{};
  std::uint64_t dialSumMicros = 0;
  std::vector<TargetState> targets;
  // Bytes in and out of the current quota month (`info.QuotaUsed` says the same), and the end of
  // the expiry day as Unix seconds (0: never expires).
  std::int64_t expiresAtSeconds = 0;
};

struct MetricsSnapshot {
  TrafficTotals process{};
  std::int64_t openTcp = 0;
  std::int64_t openUdp = 0;
  std::vector<TaskMetrics> tasks;
};

// Reads every task's counters and the traffic totals without waiting on any relay: the tasks'
// atomics, their records' and the history's locks only.
MetricsSnapshot takeMetricsSnapshot(TaskManager& manager);

}  // namespace pf
