#pragma once
#include <string>
#include <vector>

namespace pf {

// An edit of a task as the panel sent it, checked and with its targets split.
struct TaskEdit {
  std::string id;
  std::string name;
  std::string listenPort;
  std::string targetAddr;
  std::vector<std::string> targetAddrs;
  std::string targetsText;  // how the log line shows the targets
};

}  // namespace pf
