#include "forward/target_rotation.h"

namespace pf {

bool isMarkedDown(const TaskTraffic& task, const std::string& address, const RotationPolicy& policy) {
  auto mark = task.targetHealth.get(address);
  if (!mark || mark->up) return false;
  if (policy.markLifetime <= Duration::zero()) return true;
  return TargetHealth::Clock::now() - mark->at < policy.markLifetime;
}

namespace {

template <typename Result, typename DialFn>
boost::asio::awaitable<Result> rotate(TaskTraffic& task, const std::vector<std::string>& targets,
                                      RotationPolicy policy, DialFn dialOne) {
  Result result;
  const std::size_t n = targets.size();
  if (n == 0) {
    result.error = kErrNoTarget;
    co_return result;
  }
  const std::size_t start = task.nextTargetIdx(n);
  bool ignoreMarks = false;
  if (policy.dialAllWhenAllDown) {
    ignoreMarks = true;
    for (const auto& t : targets) {
      if (!isMarkedDown(task, t, policy)) {
        ignoreMarks = false;
        break;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& address = targets[(start + i) % n];
    if (!ignoreMarks && isMarkedDown(task, address, policy)) continue;
    Result attempt = co_await dialOne(address);
    task.targetHealth.set(address, attempt.socket.has_value());
    if (attempt.socket) co_return attempt;
  }
  result.error = kErrAllTargetsFailed;
  co_return result;
}

}  // namespace

boost::asio::awaitable<TcpDial> dialWithRotation(TaskTraffic& task, const std::vector<std::string>& targets,
                                                 boost::asio::any_io_executor executor, RotationPolicy policy) {
  co_return co_await rotate<TcpDial>(task, targets, policy, [&](const std::string& address) {
    return dialTcp(executor, address, policy.timeout);
  });
}

boost::asio::awaitable<UdpDial> dialWithRotationUdp(TaskTraffic& task, const std::vector<std::string>& targets,
                                                    boost::asio::any_io_executor executor,
                                                    RotationPolicy policy) {
  co_return co_await rotate<UdpDial>(task, targets, policy, [&](const std::string& address) {
    return dialUdp(executor, address, policy.timeout);
  });
}

}  // namespace pf
