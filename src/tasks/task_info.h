#pragma once
#include <cstdint>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/time_text.h"
#include "forward/access/access_list.h"
#include "forward/proxy/proxy_mode.h"
#include "forward/upstream/balance_policy.h"
#include "tasks/quota/task_limits.h"

namespace pf {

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
  TaskLimits Limits{};
  Balance Balancing = Balance::RoundRobin;
  // Bytes of the current quota month; filled in by whoever reads the traffic history.
  std::uint64_t QuotaUsed = 0;
  // The cap on one client address's connections and sessions (0: none), and its refusals.
  std::int32_t MaxConnsPerClient = 0;
  std::uint64_t ClientCapRefused = 0;
  AccessLists Access{};
  std::uint64_t AccessRefused = 0;  // clients the access list turned away, over the task's life
  // The task's own PROXY header choice; Follow leaves it to PORT_FWD_PROXY_PROTOCOL.
  ProxyMode Proxy = ProxyMode::Follow;
  // New UDP clients refused for want of descriptors for their session, over the task's life.
  std::uint64_t UdpSessionRefused = 0;
};

// JSON object of a task with its keys in declared order; `errorMessage`, `expiresAt`,
// `allowList`, `denyList` and `proxyProtocol` (for a task with a PROXY choice of its own) only
// when set.
nlohmann::ordered_json taskToJson(const TaskInfo& task);
// The same form written straight as compact JSON text onto `out`: the bytes encodeJson gives
// for taskToJson, without building the object.
void appendTaskJson(std::string& out, const TaskInfo& task);
// A JSON array of those forms onto `out`.
void appendTaskListJson(std::string& out, const std::vector<TaskInfo>& tasks);

// The targets traffic goes to: TargetAddrs, else TargetAddr alone, else none.
std::vector<std::string> effectiveTargets(const std::string& targetAddr,
                                          const std::vector<std::string>& targetAddrs);

}  // namespace pf
