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

// One task's or the process's history: the totals and the buckets.
struct TrafficRecord {
  TrafficTotals totals{};
  TrafficSeries series{};
};

}  // namespace pf
