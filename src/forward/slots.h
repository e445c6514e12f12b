#pragma once
#include <atomic>
#include <cstdint>

#include "forward/task_traffic.h"

namespace pf {

// The connections of the whole process against its limit (0 or less: no limit).
struct GlobalConnections {
  std::atomic<std::int32_t> count{0};
  std::int64_t limit = 0;
};

// Takes one connection slot of the task and of the process (a TCP connection or a
// UDP session) when both limits allow; `maxConns` 0 or less means the task has no limit.
// The test and the increments are separate atomic steps, so concurrent takers may pass
// a limit by a few.
bool tryAcquireSlot(TaskTraffic& task, std::int32_t maxConns, GlobalConnections& global, bool isTCP);
void releaseSlot(TaskTraffic& task, GlobalConnections& global, bool isTCP);

}  // namespace pf
