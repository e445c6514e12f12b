#include "forward/slots.h"

namespace pf {

namespace {

// A release that comes after the task's counters were zeroed leaves them at zero, not negative. A
// failed exchange reloads the value, so the test runs again.
void decrementIfPositive(std::atomic<std::int32_t>& counter) {
  std::int32_t value = counter.load(std::memory_order_relaxed);
  while (value > 0 && !counter.compare_exchange_weak(value, value - 1, std::memory_order_relaxed)) {
  }
}

}  // namespace

bool tryAcquireSlot(TaskTraffic& task, std::int32_t maxConns, GlobalConnections& global, bool isTCP) {
  const bool full = (maxConns > 0 && task.TCPConnections.load(std::memory_order_relaxed) +
                                             task.UDPConnections.load(std::memory_order_relaxed) >=
                                         maxConns) ||
                    (global.limit > 0 && global.count.load(std::memory_order_relaxed) >= global.limit);
  if (full) {
    task.limitRefusals.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  (isTCP ? task.TCPConnections : task.UDPConnections).fetch_add(1, std::memory_order_relaxed);
  (isTCP ? task.tcpOpened : task.udpOpened).fetch_add(1, std::memory_order_relaxed);
  global.count.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void releaseSlot(TaskTraffic& task, GlobalConnections& global, bool isTCP) {
  decrementIfPositive(isTCP ? task.TCPConnections : task.UDPConnections);
  decrementIfPositive(global.count);
}

}  // namespace pf
