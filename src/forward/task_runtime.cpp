#include "forward/task_runtime.h"

#include <boost/asio/post.hpp>

#include "forward/closing_ports.h"
#include "forward/conn_pool.h"
#include "forward/health_checker.h"
#include "forward/rate_limiter.h"
#include "forward/udp_forwarder.h"

namespace pf {

namespace asio = boost::asio;

TaskRuntime::TaskRuntime(std::shared_ptr<ForwardTask> t, TaskManager& m, Workers& w)
    : task(std::move(t)), manager(m), workers(w) {}

TaskRuntime::~TaskRuntime() = default;

std::shared_ptr<ConnPool> TaskRuntime::connPool() const {
  std::lock_guard lock(poolMu_);
  return connPool_;
}

void TaskRuntime::setConnPool(std::shared_ptr<ConnPool> pool) {
  std::lock_guard lock(poolMu_);
  connPool_ = std::move(pool);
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
  // Asio sockets belong to one thread: every close is posted to the socket's own worker.
  for (auto& acceptor : acceptors) {
    ClosingPorts::begin(port);
    asio::post(acceptor->get_executor(), [acceptor, p = port] {
      closeQuietly(*acceptor);
      ClosingPorts::end(p);
    });
  }
  for (auto& shard : udpShards) closeUdpShard(shard, port);
  cancelled = true;
  if (auto pool = connPool()) {
    pool->Close();
    setConnPool(nullptr);
  }
  if (healthChecker) {
    healthChecker->Stop();
    healthChecker.reset();
  }
  std::unordered_set<std::shared_ptr<Relay>> relays;
  {
    std::lock_guard lock(connMu_);
    relays.swap(activeConns_);
  }
  for (auto& relay : relays) {
    asio::post(relay->client.get_executor(), [relay] { relay->close(); });
  }
}

void TaskRuntime::loopStarted(bool tcp) { (tcp ? tcpLoops_ : udpLoops_).fetch_add(1); }

void TaskRuntime::loopEnded(bool tcp) {
  if ((tcp ? tcpLoops_ : udpLoops_).fetch_sub(1) != 1) return;
  std::lock_guard lock(task->mu);
  if (task->runtime.get() == this && task->Status == TaskStatus::Running) task->Status = TaskStatus::Stopped;
}

}  // namespace pf
