#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/failure.h"
#include "forward/loop/socket_calls.h"
#include "forward/proxy/throttled_count.h"
#include "forward/refusal_summary.h"
#include "forward/relay/buffer_pool.h"
#include "forward/relay/relay.h"
#include "forward/run_config.h"
#include "forward/slots.h"
#include "forward/task_traffic.h"
#include "forward/loop/workers.h"
#include "logging/console.h"

namespace pf {

class RateLimiter;
class ConnPool;
class HealthChecker;
struct UdpShard;

// One run of a task: made from a plain configuration, it opens its TCP and UDP sides itself
// (start), and the stop closes all it holds. Listeners, UDP shards and relays live on the
// workers; the stop posts their closing there. The run knows nothing of the task that owns
// it: it counts into the shared traffic and tells its owner what happened through `reports`.
class TaskRuntime : public std::enable_shared_from_this<TaskRuntime> {
 public:
  // What the process lends every run; all of it outlives the runs.
  struct Services {
    Workers& workers;
    Console& console;
    GlobalConnections& connections;
  };
  TaskRuntime(RunConfig config, std::shared_ptr<TaskTraffic> traffic, RunReports reports, Services services);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // What opening each side came to: nothing, or the listener's error text.
  struct Opened {
    Failure tcp;
    Failure udp;
  };
  // Builds the pool, starts the probes, then opens the TCP and UDP listeners and starts serving
  // on the workers. When neither side opens, nothing of the run keeps going (as after stop()).
  // Once per run.
  Opened start();
  // Closes listeners, cancels the run, closes the pool, stops the checker and closes every
  // relay. Does not wait: relays and sessions end on their workers as their sockets close,
  // each giving back its slot. Called by one thread at a time.
  void stop();

  const RunConfig& config() const { return config_; }
  const std::shared_ptr<TaskTraffic>& traffic() const { return traffic_; }
  Workers& workers() const { return workers_; }
  Console& console() const { return console_; }
  GlobalConnections& connections() const { return connections_; }
  // The buffers the run's relays borrow while data is in flight, of the task's buffer size.
  BufferPool& buffers() { return buffers_; }
  // Empty once the stop closed it.
  std::shared_ptr<ConnPool> connPool() const;
  // Whether the stop has begun.
  bool cancelled() const { return cancelled_.load(); }
  // The port the listeners are bound to (the one asked for, or the one the system chose).
  std::uint16_t port() const { return port_; }
  // The UDP listeners' sockets, for checking their options.
  std::vector<sock::Handle> udpListenerHandles() const;

  // A line for the task owner's activity log.
  void log(std::string_view line) const;

  // What the sides tell the run as they open. A listener closes itself on its own worker when
  // asked, then calls `closed` (when given).
  using ListenerCloser = std::function<void(std::function<void()> closed)>;
  void keepListener(ListenerCloser close);
  void keepUdpShard(std::shared_ptr<UdpShard> shard);
  void setPort(std::uint16_t port) { port_ = port; }

  // Open relays, so that the stop can close them all.
  void addRelay(const std::shared_ptr<Relay>& relay);
  void removeRelay(const std::shared_ptr<Relay>& relay);
  std::size_t relayCount() const;

  // UDP sessions made, and datagrams that found their session: the running totals.
  std::uint64_t noteUdpSessionMade() { return udpCreated_.fetch_add(1, std::memory_order_relaxed) + 1; }
  std::uint64_t noteUdpSessionReused() { return udpReused_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Datagrams dropped for not fitting beside their PROXY header, for the once-a-second line.
  ThrottledCount& proxyOversize() { return proxyOversize_; }
  // Every worker's receive loop ends with an error at the stop; true for the first only.
  bool firstUdpReadError() { return !udpReadErrorShown_.exchange(true); }
  // The kernel's refusal of UDP segmentation offload is told once a run.
  bool firstUdpOffloadRefusal() { return !udpOffloadRefusalShown_.exchange(true); }
  // New UDP sessions refused for want of descriptors, for the once-a-second line.
  RefusalSummary& udpSessionRefusals() { return udpSessionRefusals_; }

  // A forwarder loop ended by itself or by the stop. When the last loop of one side
  // (TCP or UDP) ends, the owner hears of it.
  void loopStarted(bool tcp);
  void loopEnded(bool tcp);

 private:
  const RunConfig config_;
  const std::shared_ptr<TaskTraffic> traffic_;
  Workers& workers_;
  Console& console_;
  GlobalConnections& connections_;
  const RunReports reports_;
  BufferPool buffers_;
  std::atomic<bool> cancelled_{false};
  std::atomic<std::uint64_t> udpCreated_{0};
  std::atomic<std::uint64_t> udpReused_{0};
  std::atomic<bool> udpReadErrorShown_{false};
  std::atomic<bool> udpOffloadRefusalShown_{false};
  RefusalSummary udpSessionRefusals_;
  ThrottledCount proxyOversize_;

  // Filled while the sides open; touched afterwards only by the stop and the destructor.
  std::vector<ListenerCloser> listeners_;
  std::vector<std::shared_ptr<UdpShard>> udpShards_;
  std::uint16_t port_ = 0;

  mutable std::mutex poolMu_;
  std::shared_ptr<ConnPool> connPool_;
  std::shared_ptr<HealthChecker> healthChecker_;
  mutable std::mutex connMu_;
  std::unordered_set<std::shared_ptr<Relay>> activeConns_;
  std::atomic<int> tcpLoops_{0};
  std::atomic<int> udpLoops_{0};
};

}  // namespace pf
