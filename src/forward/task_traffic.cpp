/*
 * Keeps the targets' reachability marks under a mutex, while the rotation cursor and counters work
 * through atomics alone.
 */
#include "forward/task_traffic.h"

namespace pf {

std::optional<TargetHealth::Mark> TargetHealth::get(const std::string& address) const {
  std::lock_guard lock(mu_);
  auto it = marks_.find(address);
  if (it == marks_.end()) return std::nullopt;
  return it->second;
}

void TargetHealth::set(const std::string& address, bool up) {
  std::lock_guard lock(mu_);
  marks_[address] = Mark{up, Clock::now()};
}

std::size_t TaskTraffic::nextTargetIdx(std::size_t count) {
  if (count == 0) return 0;
  // The cursor itself is never wrapped to count: with 3 targets, values 4, 5, 6 give 1, 2, 0.
  return static_cast<std::size_t>(targetIdx.fetch_add(1) % count);
}

void TaskTraffic::resetCounters() {
  TCPConnections.store(0);
  UDPConnections.store(0);
  BytesSent.store(0);
  BytesRecv.store(0);
  tcpOpened.store(0);
  udpOpened.store(0);
}

}  // namespace pf
