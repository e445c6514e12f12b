#include "forward/task_runtime.h"

#include <boost/asio/post.hpp>

#include "forward/closing_ports.h"
#include "forward/conn_pool.h"
#include "forward/health_checker.h"
#include "forward/rate_limiter.h"
#include "forward/udp_forwarder.h"

namespace pf {

namespace asio = boost::asio;

TaskRuntime::TaskRuntime(RunConfig c, std::shared_ptr<TaskTraffic> t, RunReports reports, Services services)
    : config(std::move(c)),
      traffic(std::move(t)),
      workers(services.workers),
      console(services.console),
      connections(services.connections),
      reports_(std::move(reports)) {
  if (config.poolSize > 0 && !config.targets.empty()) {
    connPool_ = std::make_shared<ConnPool>(config.targets.front(), static_cast<std::int64_t>(config.poolSize),
                                           config.poolDialTimeout, config.tcpPolicy.ownPort);
  }
  if (config.healthInterval > Duration::zero()) {
    ProbeSubject subject{config.name, config.targets, traffic, reports_.health};
#ifdef __linux__
    auto probes = makeLoopProbeIo(workers.nextLoop());
#else
    auto probes = makeAsioProbeIo(workers.next());
#endif
    healthChecker_ =
        std::make_shared<HealthChecker>(std::move(subject), config.healthInterval, std::move(probes), console);
    healthChecker_->Start();
  }
}

TaskRuntime::~TaskRuntime() {
#ifdef __linux__
  // A run dropped without a stop still closes its listeners, on their own loops.
  for (auto& listener : loopListeners) listener.loop->post([accept = listener.accept] { accept->close(); });
#endif
}

void TaskRuntime::log(std::string_view line) const {
  if (reports_.log) reports_.log(line);
}

std::shared_ptr<ConnPool> TaskRuntime::connPool() const {
  std::lock_guard lock(poolMu_);
  return connPool_;
}


void TaskRuntime::addRelay(const std::shared_ptr<Relay>& relay) {
  std::lock_guard lock(connMu_);
  activeConns_.insert(relay);
}

void TaskRuntime::removeRelay(const std::shared_ptr<Relay>& relay) {
  std::lock_guard lock(connMu_);
  activeConns_.erase(relay);
}

std::size_t TaskRuntime::relayCount() const {
  std::lock_guard lock(connMu_);
  return activeConns_.size();
}

namespace {

template <typename Socket>
void closeQuietly(Socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace

void TaskRuntime::stop() {
  // Sockets belong to one loop's thread: every close is posted there.
#ifdef __linux__
  for (auto& listener : loopListeners) {
    ClosingPorts::begin(port);
    listener.loop->post([accept = listener.accept, p = port] {
      accept->close();
      ClosingPorts::end(p);
    });
  }
  loopListeners.clear();
#else
  for (auto& acceptor : acceptors) {
    ClosingPorts::begin(port);
    asio::post(acceptor->get_executor(), [acceptor, p = port] {
      closeQuietly(*acceptor);
      ClosingPorts::end(p);
    });
  }
#endif
  for (auto& shard : udpShards) closeUdpShard(shard, port);
  // A shard holds its run: the run lets go of its shards, or a loop that goes away before it
  // takes the close would leave the two holding each other.
  udpShards.clear();
  cancelled = true;
  std::shared_ptr<ConnPool> pool;
  {
    std::lock_guard lock(poolMu_);
    pool.swap(connPool_);
  }
  if (pool) pool->Close();
  if (healthChecker_) {
    healthChecker_->Stop();
    healthChecker_.reset();
  }
  std::unordered_set<std::shared_ptr<Relay>> relays;
  {
    std::lock_guard lock(connMu_);
    relays.swap(activeConns_);
  }
  for (auto& relay : relays) relay->closeSoon();
}

void TaskRuntime::loopStarted(bool tcp) { (tcp ? tcpLoops_ : udpLoops_).fetch_add(1); }

void TaskRuntime::loopEnded(bool tcp) {
  if ((tcp ? tcpLoops_ : udpLoops_).fetch_sub(1) != 1) return;
  if (reports_.sideEnded) reports_.sideEnded(*this);
}

}  // namespace pf
