#pragma once
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "forward/relay.h"
#ifdef __linux__
#include "forward/accept_loop.h"
#endif
#include "forward/run_config.h"
#include "forward/slots.h"
#include "forward/task_traffic.h"
#include "forward/workers.h"
#include "logging/console.h"

namespace pf {

class RateLimiter;
class ConnPool;
class HealthChecker;
struct UdpShard;

// What one run of a task holds: made at start from a plain configuration, torn down by the
// stop. Listeners, UDP shards and relays live on the workers; the stop posts their closing
// there. The run knows nothing of the task that owns it: it counts into the shared traffic
// and tells its owner what happened through `reports`.
class TaskRuntime : public std::enable_shared_from_this<TaskRuntime> {
 public:
  // What the process lends every run; all of it outlives the runs.
  struct Services {
    Workers& workers;
    Console& console;
    GlobalConnections& connections;
  };
  // Builds the pool and starts the probes that `config` asks for.
  TaskRuntime(RunConfig config, std::shared_ptr<TaskTraffic> traffic, RunReports reports, Services services);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  const RunConfig config;
  const std::shared_ptr<TaskTraffic> traffic;
  Workers& workers;
  Console& console;
  GlobalConnections& connections;

  // A line for the task owner's activity log.
  void log(std::string_view line) const;

  std::atomic<bool> cancelled{false};
  // Sessions made and datagrams that found a session, for the console lines.
  std::atomic<std::uint64_t> udpCreated{0};
  std::atomic<std::uint64_t> udpReused{0};
  // Every worker's receive loop ends with an error at the stop; the run reports it once.
  std::atomic<bool> udpReadErrorShown{false};

  // Empty once the stop closed it.
  std::shared_ptr<ConnPool> connPool() const;

  // Filled by the forwarder starts; touched afterwards only on their own workers.
#ifdef __linux__
  struct LoopListener {
    EventLoop* loop;
    std::shared_ptr<AcceptLoop> accept;
  };
  std::vector<LoopListener> loopListeners;
#else
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
#endif
  std::vector<std::shared_ptr<UdpShard>> udpShards;
  std::uint16_t port = 0;  // the port the listeners are bound to

  // Open relays, so that the stop can close them all.
  void addRelay(const std::shared_ptr<Relay>& relay);
  void removeRelay(const std::shared_ptr<Relay>& relay);
  std::size_t relayCount() const;

  // Closes listeners, cancels the run, closes the pool, stops the checker and closes
  // every relay. Does not wait: relays and sessions end on their workers as their
  // sockets close, each giving back its slot. Called by one thread at a time.
  void stop();

  // A forwarder loop ended by itself or by the stop. When the last loop of one side
  // (TCP or UDP) ends, the owner hears of it.
  void loopStarted(bool tcp);
  void loopEnded(bool tcp);

 private:
  const RunReports reports_;
  mutable std::mutex poolMu_;
  std::shared_ptr<ConnPool> connPool_;
  std::shared_ptr<HealthChecker> healthChecker_;
  mutable std::mutex connMu_;
  std::unordered_set<std::shared_ptr<Relay>> activeConns_;
  std::atomic<int> tcpLoops_{0};
  std::atomic<int> udpLoops_{0};
};

}  // namespace pf
