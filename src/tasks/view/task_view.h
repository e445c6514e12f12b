#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tasks/task_info.h"
#include "tasks/task_registry.h"
#include "tasks/traffic/traffic_history.h"

namespace pf {

// The keys of a task's public form that move with its traffic without a change of its record,
// and one task's values of them in that order.
inline constexpr std::array<const char*, 7> kCounterKeys = {
    "tcpConnections", "udpConnections",   "bytesSent",    "bytesRecv",
    "quotaUsed",      "clientCapRefused", "accessRefused"};
using TaskCounters = std::array<std::int64_t, kCounterKeys.size()>;
TaskCounters countersOf(const TaskInfo& task);

struct ViewQuery {
  // Of the caller's last answer; a delta is given only when both are there and still answerable.
  std::string epoch{};
  std::optional<std::uint64_t> since{};
  std::string search{};
};

struct ViewAnswer {
  std::string epoch{};
  std::uint64_t version = 0;
  bool full = true;
  std::size_t total = 0;
  std::size_t running = 0;
  std::size_t matched = 0;
  // Full: every matching task. Delta: the matching tasks whose record changed since `since`.
  std::vector<TaskInfo> tasks{};
  // Delta only: ids removed since `since`, and changed ones that no longer match.
  std::vector<std::string> removed{};
  // Delta only: the other matching tasks whose counters moved since `since`.
  std::vector<TaskInfo> counters{};
};

// The task list as the dashboard refreshes it: the whole list once, then only what changed
// since the caller's last answer, filtered by a search. Each answer takes a change number of
// its own before it reads the tasks: every change numbered before it is in what it reads.
// Which counters moved is learnt by comparing them with the last answer's sample (any
// caller's): a task whose counters differ takes the answer's number, so every caller, whatever
// its `since`, gets them once. No state per caller. Answers are made one at a time under
// samplesMu_, which comes before the registry's lock.
class TaskView {
 public:
  TaskView(TaskRegistry& registry, TrafficHistory& traffic);

  ViewAnswer answer(const ViewQuery& query);

 private:
  struct Sample {
    TaskCounters counters{};
    std::uint64_t version = 0;  // the change number of the counters' last move
    std::uint64_t seenAt = 0;   // the version of the answer that last saw the task
  };
  // Each task's counter version after comparing its counters with its sample, a move taking
  // `version`; the caller holds samplesMu_.
  std::vector<std::uint64_t> sampleCountersLocked(const TaskRegistry::VersionedSnapshot& snapshot,
                                                  std::uint64_t version);

  TaskRegistry& registry_;
  TrafficHistory& traffic_;
  // Random per process, so that a restarted gateway answers an old caller in full.
  const std::string epoch_;
  std::mutex samplesMu_;
  // Guarded by samplesMu_.
  std::unordered_map<std::string, Sample> samples_;
};

}  // namespace pf
