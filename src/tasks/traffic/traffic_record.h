#pragma once
#include <cstdint>

#include "tasks/traffic/traffic_series.h"

namespace pf {

// What a task (or the whole process) carried over all its runs and the process's restarts.
struct TrafficTotals {
  std::uint64_t bytesIn = 0;   // from clients, relayed to targets
  std::uint64_t bytesOut = 0;  // relayed back to clients
  std::uint64_t tcpConnections = 0;
  std::uint64_t udpSessions = 0;
};

// A task's bytes in and out together since its quota month began. Counted apart from the
// buckets, which keep to UTC while a quota month starts at a local midnight.
struct QuotaCount {
  std::int64_t start = 0;  // Unix seconds of the month's start; 0 before the first sample
  std::uint64_t used = 0;
  std::int32_t resetDay = 0;  // the reset day `start` was taken from
};

// One task's or the process's history: the totals, the buckets and, for a task, its quota count.
struct TrafficRecord {
  TrafficTotals totals{};
  TrafficSeries series{};
  QuotaCount quota{};
};

}  // namespace pf
