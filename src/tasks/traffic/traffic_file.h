#pragma once
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tasks/traffic/traffic_record.h"

namespace pf {

// The history file's layout: compact JSON, one record for the process and one per task id, each
// with its totals, its month, a task's quota count once it has one, and only the buckets that
// carried something, as [start, bytesIn, bytesOut, peak] rows.
struct TrafficFileContent {
  std::unique_ptr<TrafficRecord> process = std::make_unique<TrafficRecord>();
  std::vector<std::pair<std::string, std::unique_ptr<TrafficRecord>>> tasks{};
};

std::string encodeTrafficFile(const TrafficRecord& process,
                              const std::vector<std::pair<std::string, const TrafficRecord*>>& tasks, std::int64_t now);
// Nullopt when the text is no such file; buckets that fell out of their window by `now` are dropped.
std::optional<TrafficFileContent> decodeTrafficFile(const std::string& text, std::int64_t now);

}  // namespace pf
