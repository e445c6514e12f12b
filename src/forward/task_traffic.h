#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "forward/dial_times.h"

namespace pf {

// Last known reachability of each target: written by dials and probes, read by rotation.
class TargetHealth {
 public:
  using Clock = std::chrono::steady_clock;
  struct Mark {
    bool up = true;
    Clock::time_point at;
  };
  std::optional<Mark> get(const std::string& address) const;
  void set(const std::string& address, bool up);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Mark> marks_;
};

// What a task's relays write while it runs and the panel reads at any time: the connection
// and byte counters, the rotation cursor and the targets' reachability. The task and each
// of its runs share it, so a relay that ends after its task was removed still counts into
// live memory. The counters are atomics because relays add to them without any lock.
struct TaskTraffic {
  std::atomic<std::int32_t> TCPConnections{0};
  std::atomic<std::int32_t> UDPConnections{0};
  std::atomic<std::int64_t> BytesSent{0};
  std::atomic<std::int64_t> BytesRecv{0};
  // Connections and sessions taken since the run began, for the totals the history keeps.
  std::atomic<std::int64_t> tcpOpened{0};
  std::atomic<std::int64_t> udpOpened{0};
  // For the metrics, over the task's whole life (a new run keeps them): connections and sessions
  // the limits refused, dials that found no target, and how long the dials that connected took.
  std::atomic<std::uint64_t> limitRefusals{0};
  std::atomic<std::uint64_t> dialFailures{0};
  // Connections and new UDP clients refused at the per-client cap.
  std::atomic<std::uint64_t> clientCapRefusals{0};
  std::atomic<std::uint64_t> accessRefusals{0};  // clients the access list turned away
  // New UDP clients refused because no descriptor was left for their session's socket.
  std::atomic<std::uint64_t> udpSessionRefusals{0};
  DialTimes dialTimes;
  std::atomic<std::uint64_t> targetIdx{0};
  TargetHealth targetHealth;

  // Advances the rotation cursor by one and gives its previous value modulo `count`; 0 when count is 0.
  std::size_t nextTargetIdx(std::size_t count);
  // Zeroes the counters, as a new run begins.
  void resetCounters();
};

}  // namespace pf
