#include "tasks/task_info.h"

#include <ostream>

#include "tasks/task_proxy.h"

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
  j["quotaBytes"] = t.Limits.quotaBytes;
  j["quotaResetDay"] = t.Limits.quotaResetDay;
  if (!t.Limits.expiresAt.empty()) j["expiresAt"] = t.Limits.expiresAt;
  j["quotaUsed"] = t.QuotaUsed;
  j["maxConnsPerClient"] = t.MaxConnsPerClient;
  j["clientCapRefused"] = t.ClientCapRefused;
  if (!t.Access.allow.empty()) j["allowList"] = t.Access.allow;
  if (!t.Access.deny.empty()) j["denyList"] = t.Access.deny;
  j["accessRefused"] = t.AccessRefused;
  if (t.Proxy != ProxyMode::Follow) j["proxyProtocol"] = proxyModeText(t.Proxy);
  j["balance"] = balanceName(t.Balancing);
  j["udpSessionRefused"] = t.UdpSessionRefused;
  return j;
}

std::vector<std::string> effectiveTargets(const std::string& targetAddr,
                                          const std::vector<std::string>& targetAddrs) {
  if (!targetAddrs.empty()) return targetAddrs;
  if (!targetAddr.empty()) return {targetAddr};
  return {};
}

}  // namespace pf
