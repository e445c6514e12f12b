#include "forward/task_runtime.h"

#include "forward/closing_ports.h"
#include "forward/health/health_checker.h"
#include "forward/rate_limiter.h"
#include "forward/tcp/tcp_forwarder.h"
#include "forward/udp/udp_forwarder.h"
#include "forward/upstream/conn_pool.h"

namespace pf {

namespace {

// Pooled buffers a worker keeps per size for the next relays.
constexpr std::size_t kBuffersKeptPerThread = 256;

}  // namespace

TaskRuntime::TaskRuntime(RunConfig c, std::shared_ptr<TaskTraffic> t, RunReports reports, Services services)
    : config_(std::move(c)),
      traffic_(std::move(t)),
      workers_(services.workers),
      console_(services.console),
      connections_(services.connections),
      reports_(std::move(reports)),
      buffers_(config_.tcpBuffer, kBuffersKeptPerThread) {}

TaskRuntime::~TaskRuntime() {
  // A run dropped without a stop still closes its listeners, on their own workers.
  for (auto& close : listeners_) close(nullptr);
}

TaskRuntime::Opened TaskRuntime::start() {
  if (config_.poolSize > 0 && !config_.targets.empty()) {
    std::lock_guard lock(poolMu_);
    connPool_ = std::make_shared<ConnPool>(config_.targets.front(), static_cast<std::int64_t>(config_.poolSize),
                                           config_.poolDialTimeout, config_.tcpPolicy.ownPort);
  }
  if (config_.healthInterval > Duration::zero()) {
    ProbeSubject subject{config_.name, config_.targets, traffic_, reports_.health};
#ifdef __linux__
    auto probes = makeLoopProbeIo(workers_.nextLoop());
#else
    auto probes = makeAsioProbeIo(workers_.next());
#endif
    healthChecker_ =
        std::make_shared<HealthChecker>(std::move(subject), config_.healthInterval, std::move(probes), console_);
    healthChecker_->Start();
  }
  const auto self = shared_from_this();
  Opened opened{startTCPForwarder(self), startUDPForwarder(self)};
  // Nothing of a failed start keeps running: the pool and the checker go with it.
  if (opened.tcp && opened.udp) stop();
  return opened;
}

void TaskRuntime::log(std::string_view line) const {
  if (reports_.log) reports_.log(line);
}

std::shared_ptr<ConnPool> TaskRuntime::connPool() const {
  std::lock_guard lock(poolMu_);
  return connPool_;
}

std::vector<sock::Handle> TaskRuntime::udpListenerHandles() const {
  std::vector<sock::Handle> handles;
  for (const auto& shard : udpShards_) handles.push_back(udpListenerHandle(*shard));
  return handles;
}

void TaskRuntime::keepListener(ListenerCloser close) { listeners_.push_back(std::move(close)); }

void TaskRuntime::keepUdpShard(std::shared_ptr<UdpShard> shard) { udpShards_.push_back(std::move(shard)); }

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

void TaskRuntime::stop() {
  // Sockets belong to one worker's thread: every close is posted there, and a start on the
  // same port waits for them.
  for (auto& close : listeners_) {
    ClosingPorts::begin(port_);
    close([p = port_] { ClosingPorts::end(p); });
  }
  listeners_.clear();
  for (auto& shard : udpShards_) closeUdpShard(shard, port_);
  // A shard holds its run: the run lets go of its shards, or a loop that goes away before it
  // takes the close would leave the two holding each other.
  udpShards_.clear();
  cancelled_ = true;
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
