#include "tasks/listener_budget.h"

namespace pf {

ListenerBudget::Share ListenerBudget::take(std::uint64_t count) {
  std::uint64_t now = held_->load();
  do {
    if (capacity_ && (count > *capacity_ || now > *capacity_ - count)) return nullptr;
  } while (!held_->compare_exchange_weak(now, now + count));
  // The deleter holds the counter, not the budget; the pointer itself only marks a live share.
  return Share(static_cast<void*>(held_.get()), [held = held_, count](void*) { held->fetch_sub(count); });
}

}  // namespace pf
