#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "forward/task_traffic.h"
#include "forward/upstream/balance_policy.h"
#include "forward/upstream/dial.h"
#include "forward/upstream/target_loads.h"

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
  // Where each dial begins (the run's own, read once per dial); none: round robin.
  const TaskBalance* balance = nullptr;
  // The run's open connections per target, which a dial under least connections adds to when it
  // connects; none: not counted.
  TargetLoads* loads = nullptr;
};

// Whether rotation skips `address` now.
bool isMarkedDown(const TaskTraffic& task, const std::string& address, const RotationPolicy& policy);

// One dial through a task's rotation, whatever carries it (a coroutine on Asio, callbacks on
// the own loop, TCP or UDP): the order the targets are tried in, what each attempt marks, and
// the text of a dial that found none. The carrier dials each address next() hands out and
// reports how that attempt ended.
class RotationDial {
 public:
  enum class Outcome {
    Connected,
    Failed,
    // A stop cut the attempt short: it says nothing about the target, so nothing is marked,
    // and the rotation ends there.
    Stopped,
  };

  // `client`: the client's address, which the source hash picks by.
  RotationDial(TaskTraffic& task, const std::vector<std::string>& targets, const RotationPolicy& policy,
               const boost::asio::ip::address& client = {});
  // The next target to dial: the balance policy's first pick, then on in rotation order,
  // skipping those marked down (or none of them, where the policy dials all when all are down).
  // Null once the dial is over;
  // the first null of a dial that found no target counts as one of the task's dial failures.
  const std::string* next();
  // Records how the attempt at the address next() last handed out ended; a connection adds the
  // whole dial's time, every attempt before it included, to the task's dial times.
  void settle(Outcome outcome);
  // Why the dial found no target: none configured, or every one failed or was skipped.
  std::string failure() const;
  // The connected target's share of the run's open connections, for the relay or session to hold.
  TargetLoad takeLoad() { return std::move(load_); }

 private:
  TaskTraffic& task_;
  const std::vector<std::string>& targets_;
  const RotationPolicy& policy_;
  const std::string* current_ = nullptr;
  // When the dial began, for the task's dial times.
  std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
  std::size_t start_ = 0;
  std::size_t tried_ = 0;
  bool ignoreMarks_ = false;
  bool over_ = false;
  bool counted_ = false;
  // Only least connections reads the counts: the other policies cost the dial nothing more.
  bool counting_ = false;
  TargetLoad load_;

  std::size_t firstPick(const boost::asio::ip::address& client);
  bool skips(std::size_t index) const;
};

// Whether the dial's owner has gone (a stop): checked after each attempt.
using DialStopped = std::function<bool()>;

// A RotationDial carried by Asio: the connected socket, or the failure's text.
// `load`, when given, takes the connected target's share of the run's open connections.
boost::asio::awaitable<TcpDial> dialWithRotation(TaskTraffic& task, const std::vector<std::string>& targets,
                                                 boost::asio::any_io_executor executor, RotationPolicy policy,
                                                 DialStopped stopped = nullptr,
                                                 boost::asio::ip::address client = {}, TargetLoad* load = nullptr);
boost::asio::awaitable<UdpDial> dialWithRotationUdp(TaskTraffic& task, const std::vector<std::string>& targets,
                                                    boost::asio::any_io_executor executor, RotationPolicy policy,
                                                    DialStopped stopped = nullptr,
                                                    boost::asio::ip::address client = {},
                                                    TargetLoad* load = nullptr);

}  // namespace pf
