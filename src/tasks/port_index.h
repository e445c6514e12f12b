#pragma once
#include <string>
#include <unordered_map>
#include <vector>

namespace pf {

class ForwardTask;

// The registry's tasks by listen port, so that a port check looks at the tasks on that port
// alone rather than at every task. Several tasks may share a port (a task file may hold them);
// each port keeps its tasks in the order they came. The registry's lock guards it.
class PortIndex {
 public:
  void add(const std::string& port, const ForwardTask* task);
  void remove(const std::string& port, const ForwardTask* task);
  // The tasks that listen on `port`, oldest first.
  const std::vector<const ForwardTask*>& tasksOn(const std::string& port) const;
  void clear() { ports_.clear(); }

 private:
  std::unordered_map<std::string, std::vector<const ForwardTask*>> ports_;
};

}  // namespace pf
