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
  {
    std::lock_guard lock(mu_);
    list_.swap(list);
  }
  active_.store(active, std::memory_order_relaxed);
  // The matcher replaced, when no client holds it any more, is freed here, outside the lock.
  return std::nullopt;
}

bool TaskAccess::admits(const sockaddr* address) const {
  if (!active()) return true;
  std::shared_ptr<const AccessList> list;
  {
    std::lock_guard lock(mu_);
    list = list_;
  }
  return !list || list->admits(address);
}

}  // namespace pf
