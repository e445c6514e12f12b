#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "forward/proxy/proxy_mode.h"
#include "forward/upstream/balance_policy.h"
#include "tasks/quota/task_limits.h"

namespace pf {

// An edit of a task as the panel sent it, checked and with its targets split.
struct TaskEdit {
  std::string id;
  std::string name;
  std::string listenPort;
  std::string targetAddr;
  std::vector<std::string> targetAddrs;
  std::string targetsText;  // how the log line shows the targets
  // The quota and expiry values the edit names; the task keeps the others.
  LimitsChange limits{};
  // The task's own rate in bytes per second when the edit names one; 0: none of its own.
  std::optional<std::int64_t> rateLimit{};
  // The cap on one client address's connections when the edit names one; 0: none.
  std::optional<std::int32_t> maxConnsPerClient{};
  // The access lists the edit names, checked; the task keeps a list the edit leaves out.
  std::optional<std::vector<std::string>> allowList{};
  std::optional<std::vector<std::string>> denyList{};
  // The task's PROXY header choice when the edit names one.
  std::optional<ProxyMode> proxyMode{};
  // The balance policy when the edit names one.
  std::optional<Balance> balance{};
  // Whether it changes nothing but the limits, the rate, the per-client cap, the access lists, the
  // PROXY choice or the balance policy of a task with these fields.
  bool settingsAlone(const std::string& name, const std::string& port, const std::string& target,
                     const std::vector<std::string>& targets) const {
    return (!limits.empty() || rateLimit || maxConnsPerClient || allowList || denyList || proxyMode || balance) &&
           name == this->name && port == listenPort && target == targetAddr && targets == targetAddrs;
  }
};

}  // namespace pf
