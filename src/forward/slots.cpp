#include "forward/slots.h"

namespace pf {

namespace {

void decrementIfPositive(std::atomic<std::int32_t>& counter) {
  std::int32_t value = counter.load(std::memory_order_relaxed);
  while (value > 0 && !counter.compare_exchange_weak(value, value - 1, std::memory_order_relaxed)) {
  }
}

}  // namespace

bool tryAcquireSlot(ForwardTask& task, TaskManager& manager, bool isTCP) {
  if (task.MaxConns > 0 && task.TCPConnections.load(std::memory_order_relaxed) +
                                   task.UDPConnections.load(std::memory_order_relaxed) >=
                               task.MaxConns) {
    return false;
  }
  const std::int64_t globalMax = manager.settings().globalMaxConns;
  if (globalMax > 0 && manager.globalConns.load(std::memory_order_relaxed) >= globalMax) return false;
  (isTCP ? task.TCPConnections : task.UDPConnections).fetch_add(1, std::memory_order_relaxed);
  manager.globalConns.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void releaseSlot(ForwardTask& task, TaskManager& manager, bool isTCP) {
  decrementIfPositive(isTCP ? task.TCPConnections : task.UDPConnections);
  decrementIfPositive(manager.globalConns);
}

}  // namespace pf
