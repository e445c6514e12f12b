#include "forward/upstream/target_rotation.h"

#include <algorithm>

namespace pf {

bool isMarkedDown(const TaskTraffic& task, const std::string& address, const RotationPolicy& policy) {
  auto mark = task.targetHealth.get(address);
  if (!mark || mark->up) return false;
  if (policy.markLifetime <= Duration::zero()) return true;
  // With a lifetime of 30 s, a target marked 29 s ago is skipped and one marked 30 s ago is
  // dialled again.
  return TargetHealth::Clock::now() - mark->at < policy.markLifetime;
}

RotationDial::RotationDial(TaskTraffic& task, const std::vector<std::string>& targets, const RotationPolicy& policy,
                           const boost::asio::ip::address& client)
    : task_(task), targets_(targets), policy_(policy) {
  if (targets.empty()) return;
  if (policy.dialAllWhenAllDown) {
    ignoreMarks_ = std::all_of(targets.begin(), targets.end(),
                               [&](const std::string& t) { return isMarkedDown(task, t, policy); });
  }
  start_ = firstPick(client);
}

bool RotationDial::skips(std::size_t index) const {
  return !ignoreMarks_ && isMarkedDown(task_, targets_[index], policy_);
}

// Every policy only moves where the rotation begins; the attempts after a failed first one go
// on in rotation order from there.
std::size_t RotationDial::firstPick(const boost::asio::ip::address& client) {
  const Balance balance = policy_.balance ? policy_.balance->get() : Balance::RoundRobin;
  auto down = [this](std::size_t i) { return skips(i); };
  switch (balance) {
    case Balance::Failover:
      return 0;
    case Balance::LeastConn: {
      const std::size_t cursor = task_.nextTargetIdx(targets_.size());
      if (!policy_.loads || policy_.loads->count() != targets_.size()) return cursor;
      counting_ = true;
      return pickLeastLoaded(*policy_.loads, cursor, targets_.size(), down);
    }
    case Balance::SourceHash: {
      const std::size_t pick = pickByHash(clientKey(client), targets_, down);
      return pick < targets_.size() ? pick : 0;
    }
    case Balance::RoundRobin:
      break;
  }
  return task_.nextTargetIdx(targets_.size());
}

const std::string* RotationDial::next() {
  current_ = nullptr;
  while (!over_ && tried_ < targets_.size()) {
    const std::string& address = targets_[(start_ + tried_++) % targets_.size()];
    if (ignoreMarks_ || !isMarkedDown(task_, address, policy_)) return current_ = &address;
  }
  if (!over_ && !counted_) task_.dialFailures.fetch_add(1, std::memory_order_relaxed);
  counted_ = true;
  return nullptr;
}

void RotationDial::settle(Outcome outcome) {
  if (!current_) return;
  if (outcome != Outcome::Stopped) task_.targetHealth.set(*current_, outcome == Outcome::Connected);
  if (outcome == Outcome::Connected) {
    task_.dialTimes.observe(std::chrono::steady_clock::now() - begun_);
    if (counting_) load_ = policy_.loads->take(static_cast<std::size_t>(current_ - targets_.data()));
  }
  if (outcome != Outcome::Failed) over_ = true;
  current_ = nullptr;
}

std::string RotationDial::failure() const { return targets_.empty() ? kErrNoTarget : kErrAllTargetsFailed; }

namespace {

template <typename Result, typename DialFn>
boost::asio::awaitable<Result> rotate(TaskTraffic& task, const std::vector<std::string>& targets,
                                      RotationPolicy policy, DialStopped stopped, boost::asio::ip::address client,
                                      TargetLoad* load, DialFn dialOne) {
  RotationDial rotation(task, targets, policy, client);
  while (const std::string* address = rotation.next()) {
    Result attempt = co_await dialOne(*address);
    if (stopped && stopped()) {
      rotation.settle(RotationDial::Outcome::Stopped);
      attempt.socket.reset();
      attempt.error = dialFailure(dialNetwork<Result>(), *address, dialWhy::kClosed);
      co_return attempt;
    }
    rotation.settle(attempt ? RotationDial::Outcome::Connected : RotationDial::Outcome::Failed);
    if (attempt) {
      if (load) *load = rotation.takeLoad();
      co_return attempt;
    }
  }
  Result result;
  result.error = rotation.failure();
  co_return result;
}

}  // namespace

boost::asio::awaitable<TcpDial> dialWithRotation(TaskTraffic& task, const std::vector<std::string>& targets,
                                                 boost::asio::any_io_executor executor, RotationPolicy policy,
                                                 DialStopped stopped, boost::asio::ip::address client,
                                                 TargetLoad* load) {
  co_return co_await rotate<TcpDial>(task, targets, policy, std::move(stopped), client, load,
                                     [&](const std::string& address) {
    return dialTcp(executor, address, policy.timeout, policy.ownPort);
  });
}

boost::asio::awaitable<UdpDial> dialWithRotationUdp(TaskTraffic& task, const std::vector<std::string>& targets,
                                                    boost::asio::any_io_executor executor, RotationPolicy policy,
                                                    DialStopped stopped, boost::asio::ip::address client,
                                                    TargetLoad* load) {
  co_return co_await rotate<UdpDial>(task, targets, policy, std::move(stopped), client, load,
                                     [&](const std::string& address) {
    return dialUdp(executor, address, policy.timeout, policy.ownPort);
  });
}

}  // namespace pf
