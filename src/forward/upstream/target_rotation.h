#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "forward/upstream/dial.h"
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

  RotationDial(TaskTraffic& task, const std::vector<std::string>& targets, const RotationPolicy& policy);
  // The next target to dial: round-robin from the task's cursor, skipping those marked down
  // (or none of them, where the policy dials all when all are down). Null once the dial is over;
  // the first null of a dial that found no target counts as one of the task's dial failures.
  const std::string* next();
  // Records how the attempt at the address next() last handed out ended; a connection adds the
  // whole dial's time, every attempt before it included, to the task's dial times.
  void settle(Outcome outcome);
  // Why the dial found no target: none configured, or every one failed or was skipped.
  std::string failure() const;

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
};

// Whether the dial's owner has gone (a stop): checked after each attempt.
using DialStopped = std::function<bool()>;

// A RotationDial carried by Asio: the connected socket, or the failure's text.
boost::asio::awaitable<TcpDial> dialWithRotation(TaskTraffic& task, const std::vector<std::string>& targets,
                                                 boost::asio::any_io_executor executor, RotationPolicy policy,
                                                 DialStopped stopped = nullptr);
boost::asio::awaitable<UdpDial> dialWithRotationUdp(TaskTraffic& task, const std::vector<std::string>& targets,
                                                    boost::asio::any_io_executor executor, RotationPolicy policy,
                                                    DialStopped stopped = nullptr);

}  // namespace pf
