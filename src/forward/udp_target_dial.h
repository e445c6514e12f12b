#pragma once
// Opening a UDP session's upstream through the task's rotation, on the data path's own event
// loop (Linux).
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "forward/event_loop.h"
#include "forward/target_rotation.h"
#include "forward/task_runtime.h"

namespace pf {

// A "dial" of UDP is a connected socket: immediate for IP literals. Host names are looked up
// off the loop (NameLookups) and the answer comes back by a post. Each target's outcome is
// recorded in the task's marks, as the TCP rotation does.
class UdpTargetDial : public std::enable_shared_from_this<UdpTargetDial> {
 public:
  static constexpr int kFailed = -1;
  static constexpr int kPending = -2;

  explicit UdpTargetDial(TaskRuntime& rt);

  // Tries the targets in turn from where the last step stopped: the connected socket, kFailed
  // when none is left, or kPending while a look-up runs (`resume` then runs on `loop` once it
  // answered, and the next step takes up its answer).
  int step(EventLoop& loop, std::function<void()> resume);
  // Why the dial failed, worded as the rotation words it.
  std::string failure() const;

 private:
  int connectFound();

  TaskTraffic& traffic_;
  const std::vector<std::string>& targets_;
  const RotationPolicy policy_;
  RotationOrder order_;
  const std::string* address_ = nullptr;
  std::chrono::steady_clock::time_point deadline_;
  std::vector<boost::asio::ip::udp::endpoint> found_;
  bool answered_ = false;
};

}  // namespace pf
