#pragma once
// Opening a UDP session's upstream through the task's rotation, on the data path's own event
// loop (Linux).
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "forward/loop/event_loop.h"
#include "forward/upstream/target_rotation.h"

namespace pf {

// A "dial" of UDP is a connected socket: immediate for IP literals. Host names are looked up
// off the loop (NameLookups) and the answer comes back by a post. Each target's outcome is
// recorded in the task's marks, as the TCP rotation does.
class UdpTargetDial : public std::enable_shared_from_this<UdpTargetDial> {
 public:
  static constexpr int kFailed = -1;
  static constexpr int kPending = -2;

  // `targets` must outlive the dial; `client` is the datagram's source, which the source hash picks by.
  UdpTargetDial(TaskTraffic& task, const std::vector<std::string>& targets, RotationPolicy policy,
                const boost::asio::ip::address& client);

  // Tries the targets one after another from where the last step stopped: the connected socket, kFailed
  // when none is left, or kPending while a look-up runs (`resume` then runs on `loop` once it
  // answered, and the next step takes up its answer).
  int step(EventLoop& loop, std::function<void()> resume);
  // Why the dial failed, worded as the rotation words it.
  std::string failure() const;
  // Whether the dial ended because no descriptor was left for the socket: that says nothing of
  // the targets, so none is marked and none after it is tried.
  bool outOfDescriptors() const { return outOfDescriptors_; }
  // The connected target's share of the run's open sessions, for the session to hold.
  TargetLoad takeLoad() { return rotation_.takeLoad(); }

 private:
  // Connects to the first of found_ that takes a socket, and settles the attempt.
  int connectFound();

  const RotationPolicy policy_;
  RotationDial rotation_;
  std::chrono::steady_clock::time_point deadline_;
  std::vector<boost::asio::ip::tcp::endpoint> found_;
  bool answered_ = false;
  bool outOfDescriptors_ = false;
};

}  // namespace pf
