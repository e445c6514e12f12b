/*
 * Finds an upstream for one connection by dialling targets in turn until one connects. A
 * RotationOrder takes its start from the task's shared cursor and offers one address at a time;
 * the dial's outcome goes back into the target health, which later dials read to skip targets
 * marked down. TCP and UDP share this path, cursor and marks, and differ in the dial they pass in.
 */
#include "forward/target_rotation.h"

#include <algorithm>

namespace pf {

bool isMarkedDown(const TaskTraffic& task, const std::string& address, const RotationPolicy& policy) {
  auto mark = task.targetHealth.get(address);
  if (!mark || mark->up) return false;
  if (policy.markLifetime <= Duration::zero()) return true;
  // With a lifetime of 30 s, a mark 29 s old still skips the target; at 30 s it is dialled again.
  return TargetHealth::Clock::now() - mark->at < policy.markLifetime;
}

RotationOrder::RotationOrder(TaskTraffic& task, const std::vector<std::string>& targets,
                             const RotationPolicy& policy)
    : task_(task), targets_(targets), policy_(policy) {
  if (targets.empty()) return;
  start_ = task.nextTargetIdx(targets.size());
  if (policy.dialAllWhenAllDown) {
    // Decided once per dial, so marks changing midway do not alter it.
    ignoreMarks_ = std::all_of(targets.begin(), targets.end(),
                               [&](const std::string& t) { return isMarkedDown(task, t, policy); });
  }
}

const std::string* RotationOrder::next() {
  while (tried_ < targets_.size()) {
    // Three targets and a start of 2 give the order 2, 0, 1; a skipped target uses up its turn
    // too.
    const std::string& address = targets_[(start_ + tried_++) % targets_.size()];
    if (ignoreMarks_ || !isMarkedDown(task_, address, policy_)) return &address;
  }
  return nullptr;
}

namespace {

// The order keeps a reference to the policy, so the coroutine holds its own copy; the task and
// targets must outlive the dial.
template <typename Result, typename DialFn>
boost::asio::awaitable<Result> rotate(TaskTraffic& task, const std::vector<std::string>& targets,
                                      RotationPolicy policy, DialFn dialOne) {
  Result result;
  if (targets.empty()) {
    result.error = kErrNoTarget;
    co_return result;
  }
  RotationOrder order(task, targets, policy);
  while (const std::string* address = order.next()) {
    Result attempt = co_await dialOne(*address);
    task.targetHealth.set(*address, attempt.socket.has_value());
    if (attempt.socket) co_return attempt;
  }
  result.error = kErrAllTargetsFailed;
  co_return result;
}

}  // namespace

boost::asio::awaitable<TcpDial> dialWithRotation(TaskTraffic& task, const std::vector<std::string>& targets,
                                                 boost::asio::any_io_executor executor, RotationPolicy policy) {
  co_return co_await rotate<TcpDial>(task, targets, policy, [&](const std::string& address) {
    return dialTcp(executor, address, policy.timeout, policy.ownPort);
  });
}

boost::asio::awaitable<UdpDial> dialWithRotationUdp(TaskTraffic& task, const std::vector<std::string>& targets,
                                                    boost::asio::any_io_executor executor,
                                                    RotationPolicy policy) {
  co_return co_await rotate<UdpDial>(task, targets, policy, [&](const std::string& address) {
    return dialUdp(executor, address, policy.timeout, policy.ownPort);
  });
}

}  // namespace pf
