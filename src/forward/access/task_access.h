#pragma once
#include <atomic>
#include <memory>
#include <mutex>

#include "forward/access/access_list.h"
#include "forward/access/refusal_log.h"

namespace pf {

// A task's access list as its runs read it, for the task's whole life: an edit swaps in a new
// matcher, and each new client is checked against the one in force when it comes.
class TaskAccess {
 public:
  // Takes `lists` at once for the clients that come next; the lists stay in force when they
  // are refused. Empty lists admit everyone.
  Failure set(const AccessLists& lists);
  // Whether any list is in force: the data path's only cost for a task without one.
  bool active() const { return active_.load(std::memory_order_relaxed); }
  bool admits(const sockaddr* address) const;
  RefusalLog& refusals() { return refusals_; }

 private:
  std::atomic<bool> active_{false};
  // A plain lock rather than std::atomic<std::shared_ptr>: this library's version of the latter
  // is a lock of its own that the thread checker cannot see, and a new client holds this one for
  // a reference count's increment only.
  mutable std::mutex mu_;
  std::shared_ptr<const AccessList> list_;
  RefusalLog refusals_;
};

}  // namespace pf
