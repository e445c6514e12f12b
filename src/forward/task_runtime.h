#pragma once
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "forward/relay.h"
#include "forward/target_rotation.h"
#include "forward/workers.h"
#include "tasks/forward_task.h"
#include "tasks/task_manager.h"

namespace pf {

class RateLimiter;
class ConnPool;
class HealthChecker;
struct UdpShard;

// What one run of a task holds: made at start, torn down by the stop. Listeners,
// UDP shards and relays live on the workers; the stop posts their closing there.
class TaskRuntime : public std::enable_shared_from_this<TaskRuntime> {
 public:
  TaskRuntime(std::shared_ptr<ForwardTask> task, TaskManager& manager, Workers& workers);
  ~TaskRuntime();

  const std::shared_ptr<ForwardTask> task;
  TaskManager& manager;
  Workers& workers;

  // Fixed for the run: a task is edited only while stopped.
  std::string name;
  std::string listenPort;
  std::string firstTarget;
  std::vector<std::string> targets;
  RotationPolicy tcpPolicy;
  RotationPolicy udpPolicy;
  bool proxyProtocol = false;
  std::shared_ptr<RateLimiter> rateLimiter;

  std::atomic<bool> cancelled{false};
  // Sessions made and datagrams that found a session, for the console lines.
  std::atomic<std::uint64_t> udpCreated{0};
  std::atomic<std::uint64_t> udpReused{0};
  // Every worker's receive loop ends with an error at the stop; the run reports it once.
  std::atomic<bool> udpReadErrorShown{false};

  std::shared_ptr<ConnPool> connPool() const;
  void setConnPool(std::shared_ptr<ConnPool> pool);
  std::shared_ptr<HealthChecker> healthChecker;

  // Filled by the forwarder starts; touched afterwards only on their own workers.
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
  std::vector<std::shared_ptr<UdpShard>> udpShards;
  std::uint16_t port = 0;  // the port the listeners are bound to
  bool tcpUp() const { return !acceptors.empty(); }
  bool udpUp() const { return !udpShards.empty(); }

  // Open relays, so that the stop can close them all.
  void addRelay(const std::shared_ptr<Relay>& relay);
  void removeRelay(const std::shared_ptr<Relay>& relay);
  std::size_t relayCount() const;

  // Closes listeners, cancels the run, closes the pool, stops the checker and closes
  // every relay. Does not wait: relays and sessions end on their workers as their
  // sockets close, each giving back its slot.
  void stop();

  // A forwarder loop ended by itself or by the stop. When the last loop of one side
  // (TCP or UDP) ends, a running task whose current run this is becomes "stopped".
  void loopStarted(bool tcp);
  void loopEnded(bool tcp);

 private:
  mutable std::mutex poolMu_;
  std::shared_ptr<ConnPool> connPool_;
  mutable std::mutex connMu_;
  std::unordered_set<std::shared_ptr<Relay>> activeConns_;
  std::atomic<int> tcpLoops_{0};
  std::atomic<int> udpLoops_{0};
};

}  // namespace pf
