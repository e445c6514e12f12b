#include "tasks/task_info.h"

#include <charconv>
#include <ostream>

#include "common/json_text.h"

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
  // Outside the switch, so that a value beyond the enumerators still yields a text.
  return "stopped";
}

std::ostream& operator<<(std::ostream& out, TaskStatus status) { return out << statusText(status); }

namespace {

// Every member of a task's JSON form, in order, written to `out`: one list of keys whether the
// form is built as a JSON object or written straight as text.
template <typename Sink>
void writeTaskMembers(const TaskInfo& t, Sink& out) {
  out.text("id", t.ID);
  out.text("name", t.Name);
  out.text("listenPort", t.ListenPort);
  out.text("targetAddr", t.TargetAddr);
  out.textsOrNull("targetAddrs", t.TargetAddrs);
  out.text("status", statusText(t.Status));
  out.number("tcpConnections", t.TCPConnections);
  out.number("udpConnections", t.UDPConnections);
  out.number("bytesSent", t.BytesSent);
  out.number("bytesRecv", t.BytesRecv);
  out.text("startTime", t.StartTime ? formatRfc3339Local(*t.StartTime) : std::string(kZeroTimeText));
  if (!t.ErrorMessage.empty()) out.text("errorMessage", t.ErrorMessage);
  out.number("maxConns", t.MaxConns);
  out.number("rateLimit", t.RateLimit);
  out.text("healthStatus", t.HealthStatus);
  out.number("quotaBytes", t.Limits.quotaBytes);
  out.number("quotaResetDay", t.Limits.quotaResetDay);
  if (!t.Limits.expiresAt.empty()) out.text("expiresAt", t.Limits.expiresAt);
  out.number("quotaUsed", t.QuotaUsed);
  out.number("maxConnsPerClient", t.MaxConnsPerClient);
  out.number("clientCapRefused", t.ClientCapRefused);
  if (!t.Access.allow.empty()) out.textsOrNull("allowList", t.Access.allow);
  if (!t.Access.deny.empty()) out.textsOrNull("denyList", t.Access.deny);
  out.number("accessRefused", t.AccessRefused);
  if (t.Proxy != ProxyMode::Follow) out.text("proxyProtocol", proxyModeText(t.Proxy));
  out.text("balance", balanceName(t.Balancing));
  out.number("udpSessionRefused", t.UdpSessionRefused);
}

struct ObjectSink {
  nlohmann::ordered_json& j;
  void text(const char* key, std::string_view value) { j[key] = value; }
  template <typename Int>
  void number(const char* key, Int value) {
    j[key] = value;
  }
  void textsOrNull(const char* key, const std::vector<std::string>& list) {
    j[key] = list.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(list);
  }
};

// The bytes encodeJson gives for the object ObjectSink builds.
struct TextSink {
  std::string& out;
  bool first = true;
  void key(const char* name) {
    out += first ? '{' : ',';
    first = false;
    appendJsonString(out, name);
    out += ':';
  }
  void text(const char* name, std::string_view value) {
    key(name);
    appendJsonString(out, value);
  }
  template <typename Int>
  void number(const char* name, Int value) {
    key(name);
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  }
  void textsOrNull(const char* name, const std::vector<std::string>& list) {
    key(name);
    if (list.empty()) {
      out += "null";
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ',';
      appendJsonString(out, list[i]);
    }
    out += ']';
  }
};

}  // namespace

nlohmann::ordered_json taskToJson(const TaskInfo& t) {
  nlohmann::ordered_json j;
  ObjectSink sink{j};
  writeTaskMembers(t, sink);
  return j;
}

void appendTaskJson(std::string& out, const TaskInfo& t) {
  TextSink sink{out};
  writeTaskMembers(t, sink);
  out += '}';
}

void appendTaskListJson(std::string& out, const std::vector<TaskInfo>& tasks) {
  out.reserve(out.size() + tasks.size() * 512);
  out += '[';
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i > 0) out += ',';
    appendTaskJson(out, tasks[i]);
  }
  out += ']';
}

std::vector<std::string> effectiveTargets(const std::string& targetAddr,
                                          const std::vector<std::string>& targetAddrs) {
  // The list wins outright: "a:1" with {"b:2", "c:3"} gives b:2 and c:3, without a:1.
  if (!targetAddrs.empty()) return targetAddrs;
  if (!targetAddr.empty()) return {targetAddr};
  return {};
}

}  // namespace pf
