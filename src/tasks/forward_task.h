#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/time_text.h"
#include "forward/task_traffic.h"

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

// One forwarding task: its public fields plus what it holds while it runs.
// `mu` guards the text fields and the run-time handles; the counters live in `traffic`,
// which the task shares with its runs.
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

  // Counters, rotation cursor and target marks; the same object for the task's whole life.
  const std::shared_ptr<TaskTraffic> traffic = std::make_shared<TaskTraffic>();

  mutable std::mutex mu;
  // The current or last run; guarded by mu. Kept after a stop (its limiter stays for the next).
  std::shared_ptr<TaskRuntime> runtime;
  // A start is between its preparation and its outcome; guarded by mu. An edit waits on
  // `startEnded` until it is over, so that what listens always matches the record.
  bool starting = false;
  std::condition_variable startEnded;

  // The effective targets: TargetAddrs, else TargetAddr alone, else none. The caller holds mu.
  std::vector<std::string> getTargetAddrsLocked() const;
  std::vector<std::string> getTargetAddrs() const;

  // The whole public form; the caller holds mu.
  TaskInfo infoLocked() const;
  // The whole public form, taking mu.
  TaskInfo info() const;
  // The copy events carry: identity, status, counters, start time and error only.
  TaskInfo eventSnapshot() const;
};

}  // namespace pf
