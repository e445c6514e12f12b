/*
 * Files tasks under their listen port and drops a port's entry with its last task.
 */
#include "tasks/port_index.h"

#include <algorithm>

namespace pf {

void PortIndex::add(const std::string& port, const ForwardTask* task) { ports_[port].push_back(task); }

void PortIndex::remove(const std::string& port, const ForwardTask* task) {
  auto it = ports_.find(port);
  if (it == ports_.end()) return;
  std::erase(it->second, task);
  if (it->second.empty()) ports_.erase(it);
}

// The reference may dangle once remove or clear drops the port, so finish with it before changing
// the index.
const std::vector<const ForwardTask*>& PortIndex::tasksOn(const std::string& port) const {
  static const std::vector<const ForwardTask*> kNone;
  auto it = ports_.find(port);
  return it == ports_.end() ? kNone : it->second;
}

}  // namespace pf
