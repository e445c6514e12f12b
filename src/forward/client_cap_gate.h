#pragma once
// The per-client cap where a run takes on new clients.
#include <cstddef>

#include "forward/client_cap.h"
#include "forward/task_runtime.h"

namespace pf {

// Takes the place of a new client from `from` under the task's per-client cap into `hold`;
// false when its address is at the cap: the refusal is counted and logged at most once a
// second. A task without a cap costs one load here.
bool takeClientPlace(TaskRuntime& rt, const sockaddr* from, std::size_t length, ClientHold& hold);

inline bool passesClientCap(TaskRuntime& rt, const sockaddr* from, std::size_t length, ClientHold& hold) {
  const ClientCap* cap = rt.config().clientCap.get();
  if (!cap || cap->limit() == 0) return true;
  return takeClientPlace(rt, from, length, hold);
}

}  // namespace pf
