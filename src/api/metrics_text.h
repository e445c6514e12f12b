#pragma once
#include <string>
#include <string_view>

#include "tasks/traffic/metrics_snapshot.h"

namespace pf {

// What the metrics say of the process beside its tasks.
struct ProcessFacts {
  std::string_view version;
  // Unix seconds.
  double startTime = 0;
};

// The whole `/metrics` answer in the Prometheus text format: the process's families, then one
// family after another with a sample per task. A new family is one block in encodeMetrics.
std::string encodeMetrics(const MetricsSnapshot& snapshot, const ProcessFacts& process);

}  // namespace pf
