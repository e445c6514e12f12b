#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "forward/dial.h"
#include "forward/task_traffic.h"

namespace pf {

inline constexpr const char* kErrNoTarget = "no target address configured";
inline constexpr const char* kErrAllTargetsFailed = "all target addresses failed";

struct RotationPolicy {
  Duration timeout{};
  // Without a health checker nothing would ever mark a target up again, so a down mark
  // then only lasts this long. Zero: marks last until a probe changes them.
  Duration markLifetime{};
  // When every target is marked down, dial them in rotation order anyway (UDP: a TCP probe
  // cannot judge a UDP-only service).
  bool dialAllWhenAllDown = false;
  // The task's own listening port: a target that reaches it is refused at the dial, however
  // it is spelled (see reachesOwnListener). 0: not known.
  std::uint16_t ownPort = 0;
};

// Whether rotation skips `address` now.
bool isMarkedDown(const TaskTraffic& task, const std::string& address, const RotationPolicy& policy);

// The order one dial tries the targets in: round-robin from the task's cursor, skipping those
// marked down (or none of them, where the policy dials all when all are down).
class RotationOrder {
 public:
  RotationOrder(TaskTraffic& task, const std::vector<std::string>& targets, const RotationPolicy& policy);
  // The next target to dial, or null once every one has had its turn.
  const std::string* next();

 private:
  TaskTraffic& task_;
  const std::vector<std::string>& targets_;
  const RotationPolicy& policy_;
  std::size_t start_ = 0;
  std::size_t tried_ = 0;
  bool ignoreMarks_ = false;
};

// Connects to the targets in round-robin order, skipping those marked down, and records
// the outcome of each dial in the task's target health.
boost::asio::awaitable<TcpDial> dialWithRotation(TaskTraffic& task, const std::vector<std::string>& targets,
                                                 boost::asio::any_io_executor executor, RotationPolicy policy);
boost::asio::awaitable<UdpDial> dialWithRotationUdp(TaskTraffic& task, const std::vector<std::string>& targets,
                                                    boost::asio::any_io_executor executor,
                                                    RotationPolicy policy);

}  // namespace pf
