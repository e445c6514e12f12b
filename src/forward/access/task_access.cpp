#include "forward/access/task_access.h"

namespace pf {

Failure TaskAccess::set(const AccessLists& lists) {
  std::shared_ptr<const AccessList> list;
  if (!lists.empty()) {
    AccessList::Built built = AccessList::build(lists);
    if (built.refusal) return built.refusal;
    list = std::move(built.list);
  }
  const bool active = list != nullptr;
  list_.store(std::move(list));
  active_.store(active, std::memory_order_relaxed);
  return std::nullopt;
}

bool TaskAccess::admits(const sockaddr* address) const {
  if (!active()) return true;
  const auto list = list_.load();
  return !list || list->admits(address);
}

}  // namespace pf
