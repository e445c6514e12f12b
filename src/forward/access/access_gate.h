#pragma once
#include <memory>

#include "forward/access/task_access.h"
#include "forward/task_runtime.h"

namespace pf {

bool refuseByAccess(const std::shared_ptr<TaskRuntime>& rt, const sockaddr* client);

// Whether the run's access list refuses a new client at `client`; a refused one is counted and
// logged at most once a second. A task without a list pays one relaxed load.
inline bool refusedByAccess(const std::shared_ptr<TaskRuntime>& rt, const sockaddr* client) {
  const auto& access = rt->config().access;
  return access && access->active() && refuseByAccess(rt, client);
}

}  // namespace pf
