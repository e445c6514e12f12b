/*
 * Runs one coroutine on a strand that sleeps until a tick, probes the targets in turn and reports
 * a verdict. Start spawns runLoop, which awaits check between ticks; Stop sets a flag and then
 * cancels the timer, and the loop tests the flag before and after each wait. The strand keeps the
 * loop and Stop from using the timer at the same time.
 */
#include "forward/health_checker.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "common/time_text.h"
#include "forward/dial.h"

namespace pf {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// The order of the tests matters: 2 of 2 is healthy, 1 of 2 falls through to degraded, and only 0
// of 2 reaches unhealthy.
const char* healthText(std::size_t healthy, std::size_t total) {
  if (healthy == total) return "healthy";
  if (healthy > 0) return "degraded";
  return "unhealthy";
}

}  // namespace

HealthChecker::HealthChecker(ProbeSubject subject, Duration interval, asio::io_context& io, Console& console)
    : subject_(std::move(subject)),
      interval_(interval > Duration::zero() ? interval : kDefaultInterval),
      console_(console),
      strand_(asio::make_strand(io)),
      timer_(strand_) {}

void HealthChecker::Start() {
  if (stopRequested_.load() || started_.exchange(true)) return;
  // Set before the spawn, so that a loop which ends quickly can't have its false overwritten.
  running_.store(true);
  auto self = shared_from_this();
  // The completion handler runs whether the loop returns or throws, so running_ is cleared either
  // way.
  asio::co_spawn(strand_, runLoop(self),
                 [self](std::exception_ptr) { self->running_.store(false); });
}

void HealthChecker::Stop() {
  if (stopRequested_.exchange(true)) return;
  // The timer belongs to the strand; cancelling it there wakes a loop that waits for its next tick.
  asio::post(strand_, [weak = weak_from_this()] {
    // If the flag is set just after the loop tested it, this still runs on the strand after the
    // loop has suspended in its wait, and so wakes it. During a pass there is no wait to cancel,
    // and the flag alone ends the loop.
    if (auto self = weak.lock()) self->timer_.cancel();
  });
}

// Taking self by value puts a reference in the coroutine's frame, which keeps the checker alive
// across every suspension.
asio::awaitable<void> HealthChecker::runLoop(std::shared_ptr<HealthChecker> self) {
  const auto period = std::chrono::duration_cast<Clock::duration>(self->interval_);
  auto nextTick = Clock::now() + period;
  while (!self->stopRequested_.load()) {
    self->timer_.expires_at(nextTick);
    // as_tuple returns a cancelled wait as a value instead of throwing; the flag below, not the
    // error, decides whether to stop.
    co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (self->stopRequested_.load()) break;
    co_await self->check();
    // With a period of 10 s, a pass begun at 10 and over at 34 gives 20, then 20 + 14 / 10 * 10 =
    // 30. That is already past, so the next wait ends at once, and the tick after it is 40.
    nextTick += period;
    auto now = Clock::now();
    // A pass longer than the interval is followed at once; further missed ticks are dropped.
    if (nextTick < now) nextTick += (now - nextTick) / period * period;
  }
}

asio::awaitable<void> HealthChecker::check() {
  const std::vector<std::string>& targets = subject_.targets;
  const std::string& name = subject_.name;
  if (targets.empty()) co_return;
  TaskTraffic& traffic = *subject_.traffic;

  // This is the strand the loop was spawned on, so the dials use it too.
  auto executor = co_await asio::this_coro::executor;
  std::size_t healthy = 0;
  for (const auto& target : targets) {
    auto began = Clock::now();
    TcpDial probe = co_await dialTcp(executor, target, kProbeTimeout);
    Duration latency = Clock::now() - began;
    if (!probe) {
      traffic.targetHealth.set(target, false);
      console_.log(LogLevel::Warn, "[{}] 健康检查: {} ✗ (错误: {})", name, target, *probe.error);
      continue;
    }
    boost::system::error_code ignored;
    // Connecting is the whole test, so an error on closing doesn't change the verdict.
    probe.socket->close(ignored);
    traffic.targetHealth.set(target, true);
    ++healthy;
    console_.log(LogLevel::Debug, "[{}] 健康检查: {} ✓ (延迟: {})", name, target,
                 formatDuration(roundToMillisecond(latency)));
  }

  const char* health = healthText(healthy, targets.size());
  // Without a report function, or when it answers false, the pass ends with the targets marked but
  // no event line.
  if (!subject_.report || !subject_.report(health)) co_return;
  console_.out(
      fmt::format("[EVENT] CHECK_POINT|TASK={}|HEALTH={}|TARGETS={}/{}|TCPS={}|UDPS={}|RX={}|TX={}",
                  name, health, healthy, targets.size(), traffic.TCPConnections.load(),
                  traffic.UDPConnections.load(), traffic.BytesRecv.load(), traffic.BytesSent.load()));
}

}  // namespace pf
