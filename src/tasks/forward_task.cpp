#include "tasks/forward_task.h"

#include <ostream>

namespace pf {

const char* statusText(TaskStatus status) {
  switch (status) {
    case TaskStatus::Running:
      return "running";
    case TaskStatus::Error:
      return "error";
    case TaskStatus::Stopped:
      break;
  }
  return "stopped";
}

std::ostream& operator<<(std::ostream& out, TaskStatus status) { return out << statusText(status); }

nlohmann::ordered_json taskToJson(const TaskInfo& t) {
  nlohmann::ordered_json j;
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["listenPort"] = t.ListenPort;
  j["targetAddr"] = t.TargetAddr;
  j["targetAddrs"] = t.TargetAddrs.empty() ? nlohmann::ordered_json(nullptr)
                                           : nlohmann::ordered_json(t.TargetAddrs);
  j["status"] = statusText(t.Status);
  j["tcpConnections"] = t.TCPConnections;
  j["udpConnections"] = t.UDPConnections;
  j["bytesSent"] = t.BytesSent;
  j["bytesRecv"] = t.BytesRecv;
  j["startTime"] = t.StartTime ? formatRfc3339Local(*t.StartTime) : std::string(kZeroTimeText);
  if (!t.ErrorMessage.empty()) j["errorMessage"] = t.ErrorMessage;
  j["maxConns"] = t.MaxConns;
  j["rateLimit"] = t.RateLimit;
  j["healthStatus"] = t.HealthStatus;
  return j;
}

std::vector<std::string> ForwardTask::getTargetAddrsLocked() const {
  if (!TargetAddrs.empty()) return TargetAddrs;
  if (!TargetAddr.empty()) return {TargetAddr};
  return {};
}

std::vector<std::string> ForwardTask::getTargetAddrs() const {
  std::lock_guard lock(mu);
  return getTargetAddrsLocked();
}

ForwardTask::ForwardTask(const TaskInfo& i)
    : ID(i.ID),
      MaxConns(i.MaxConns),
      RateLimit(i.RateLimit),
      Name(i.Name),
      ListenPort(i.ListenPort),
      TargetAddr(i.TargetAddr),
      TargetAddrs(i.TargetAddrs),
      Status(i.Status),
      StartTime(i.StartTime),
      ErrorMessage(i.ErrorMessage),
      HealthStatus(i.HealthStatus) {}

TaskInfo ForwardTask::infoLocked() const {
  TaskInfo t;
  t.ID = ID;
  t.Name = Name;
  t.ListenPort = ListenPort;
  t.TargetAddr = TargetAddr;
  t.TargetAddrs = TargetAddrs;
  t.Status = Status;
  t.TCPConnections = traffic->TCPConnections.load(std::memory_order_relaxed);
  t.UDPConnections = traffic->UDPConnections.load(std::memory_order_relaxed);
  t.BytesSent = traffic->BytesSent.load(std::memory_order_relaxed);
  t.BytesRecv = traffic->BytesRecv.load(std::memory_order_relaxed);
  t.StartTime = StartTime;
  t.ErrorMessage = ErrorMessage;
  t.MaxConns = MaxConns;
  t.RateLimit = RateLimit;
  t.HealthStatus = HealthStatus;
  return t;
}

TaskInfo ForwardTask::info() const {
  std::lock_guard lock(mu);
  return infoLocked();
}

TaskInfo ForwardTask::eventSnapshot() const {
  TaskInfo t = info();
  // Events leave out the settings and the health summary; the list answer carries those.
  t.TargetAddrs.clear();
  t.MaxConns = 0;
  t.RateLimit = 0;
  t.HealthStatus.clear();
  return t;
}

}  // namespace pf
