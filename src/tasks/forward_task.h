#pragma once
#include <atomic>
#include <chrono>
#include <unordered_map>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/time_text.h"

namespace pf {

class TaskRuntime;

// Where a task stands; the API, the events and the task file carry it as "stopped", "running"
// or "error".
enum class TaskStatus { Stopped, Running, Error };
const char* statusText(TaskStatus status);
std::ostream& operator<<(std::ostream& out, TaskStatus status);

// The public form of a task: what the API lists, events carry and answers copy.
struct TaskInfo {
  std::string ID;
  std::string Name;
  std::string ListenPort;
  std::string TargetAddr;
  std::vector<std::string> TargetAddrs;
  TaskStatus Status = TaskStatus::Stopped;
  std::int32_t TCPConnections = 0;
  std::int32_t UDPConnections = 0;
  std::int64_t BytesSent = 0;
  std::int64_t BytesRecv = 0;
  std::optional<SysTime> StartTime;  // empty: never started
  std::string ErrorMessage;
  std::int32_t MaxConns = 0;
  std::int64_t RateLimit = 0;
  std::string HealthStatus;
};

// JSON object of a task with its keys in declared order; `errorMessage` only when set.
nlohmann::ordered_json taskToJson(const TaskInfo& task);

// Last known reachability of each target: written by dials and probes, read by rotation.
class TargetHealth {
 public:
  using Clock = std::chrono::steady_clock;
  struct Mark {
    bool up = true;
    Clock::time_point at;
  };
  std::optional<Mark> get(const std::string& address) const;
  void set(const std::string& address, bool up);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Mark> marks_;
};


// One forwarding task: its public fields plus what it holds while it runs.
// `mu` guards the text fields and the run-time handles; the four counters are
// atomics because the relays add to them without any lock.
class ForwardTask {
 public:
  ForwardTask() = default;
  explicit ForwardTask(const TaskInfo& info);
  ForwardTask(const ForwardTask&) = delete;
  ForwardTask& operator=(const ForwardTask&) = delete;

  // Set at creation, never changed.
  std::string ID;
  std::int32_t MaxConns = 0;
  std::int64_t RateLimit = 0;

  // Guarded by mu.
  std::string Name;
  std::string ListenPort;
  std::string TargetAddr;
  std::vector<std::string> TargetAddrs;
  TaskStatus Status = TaskStatus::Stopped;
  std::optional<SysTime> StartTime;
  std::string ErrorMessage;
  std::string HealthStatus;

  std::atomic<std::int32_t> TCPConnections{0};
  std::atomic<std::int32_t> UDPConnections{0};
  std::atomic<std::int64_t> BytesSent{0};
  std::atomic<std::int64_t> BytesRecv{0};

  mutable std::mutex mu;
  std::mutex connMu;
  std::atomic<std::uint64_t> targetIdx{0};
  TargetHealth targetHealth;
  // The current or last run; guarded by mu. Kept after a stop (its counters and limiter stay).
  std::shared_ptr<TaskRuntime> runtime;
  // A start is between its preparation and its outcome; guarded by mu.
  bool starting = false;

  // The effective targets: TargetAddrs, else TargetAddr alone, else none. The caller holds mu.
  std::vector<std::string> getTargetAddrsLocked() const;
  std::vector<std::string> getTargetAddrs() const;
  // Advances the rotation counter by one and gives its previous value modulo `count`; 0 when count is 0.
  std::size_t nextTargetIdx(std::size_t count);

  // The whole public form; the caller holds mu.
  TaskInfo infoLocked() const;
  // The whole public form, taking mu.
  TaskInfo info() const;
  // The copy events carry: identity, status, counters, start time and error only.
  TaskInfo eventSnapshot() const;
};

}  // namespace pf
