/*
 * Probes a list of targets again and again through callbacks on a ProbeIo, without a thread of its
 * own. Start posts the first wait; each tick makes a Pass, probeNext walks it by calling itself
 * from the probe's callback, and the pass's done sets the next tick and waits again. checkNow
 * sends a Pass of its own down the same path, outside the timer. nextTick_ and passRunning_ are
 * touched only on the ProbeIo and need no lock, while the start, stop and running flags are
 * atomic.
 */
#include "forward/health/health_checker.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/time_text.h"

namespace pf {

namespace {

using Clock = std::chrono::steady_clock;

// With three targets, 3 up is healthy, 1 or 2 degraded, 0 unhealthy. Zero of zero would count as
// healthy, which is why probeNext skips the summary for an empty list.
const char* healthText(std::size_t healthy, std::size_t total) {
  if (healthy == total) return "healthy";
  if (healthy > 0) return "degraded";
  return "unhealthy";
}

}  // namespace

// Each pass counts for itself, so a checkNow that overlaps a timed pass does not mix its numbers
// with it.
struct HealthChecker::Pass {
  std::function<void()> done;
  std::size_t next = 0;
  std::size_t healthy = 0;
};

HealthChecker::HealthChecker(ProbeSubject subject, Duration interval, std::unique_ptr<ProbeIo> io, Console& console)
    : subject_(std::move(subject)),
      interval_(interval > Duration::zero() ? interval : kDefaultInterval),
      console_(console),
      io_(std::move(io)) {}

void HealthChecker::Start() {
  // The stop flag is tested first, and the exchange lets a single caller through, so two loops
  // can't share the one timer.
  if (stopRequested_.load() || started_.exchange(true)) return;
  running_.store(true);
  io_->post([self = shared_from_this()] {
    self->nextTick_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(self->interval_);
    self->waitForTick();
  });
}

void HealthChecker::Stop() {
  if (stopRequested_.exchange(true)) return;
  // A loop that waits for its next tick ends at once; one in a pass ends after it.
  io_->post([weak = weak_from_this()] {
    // The weak pointer keeps a queued stop from prolonging the checker's life. During a pass
    // nothing is cancelled: its done calls waitForTick, which sees the flag and ends the loop.
    auto self = weak.lock();
    if (!self || self->passRunning_ || !self->running_.load()) return;
    self->io_->cancelTimer();
    self->ended();
  });
}

void HealthChecker::ended() { running_.store(false); }

void HealthChecker::waitForTick() {
  if (stopRequested_.load()) return ended();
  io_->startTimer(std::chrono::duration_cast<Duration>(nextTick_ - Clock::now()), [self = shared_from_this()] {
    if (self->stopRequested_.load()) return self->ended();
    self->passRunning_ = true;
    auto pass = std::make_shared<Pass>();
    // Captures the checker but not the pass, which would otherwise own itself and never be freed.
    pass->done = [self] {
      self->passRunning_ = false;
      const auto period = std::chrono::duration_cast<Clock::duration>(self->interval_);
      // Ticks advance from the schedule, not from the end of the pass, so they don't drift. With a
      // period of 10 s, a pass begun at 10 and over at 47 gives 20, then 20 + 27 / 10 * 10 = 40:
      // already due, so it runs at once, and 50 follows.
      self->nextTick_ += period;
      const auto now = Clock::now();
      // A pass longer than the interval is followed at once; further missed ticks are dropped.
      if (self->nextTick_ < now) self->nextTick_ += (now - self->nextTick_) / period * period;
      self->waitForTick();
    };
    self->probeNext(std::move(pass));
  });
}

void HealthChecker::checkNow(std::function<void()> done) {
  auto pass = std::make_shared<Pass>();
  pass->done = std::move(done);
  io_->post([self = shared_from_this(), pass] { self->probeNext(pass); });
}

void HealthChecker::probeNext(std::shared_ptr<Pass> pass) {
  const std::vector<std::string>& targets = subject_.targets;
  if (pass->next == targets.size()) {
    if (!targets.empty()) summarise(*pass);
    return pass->done();
  }
  const std::string& target = targets[pass->next];
  const auto began = Clock::now();
  // The reference to target stays valid because subject_ is const and self keeps it alive. One
  // probe runs at a time, so four silent targets can take 4 * 3 = 12 s, longer than the default
  // interval.
  io_->probe(target, kProbeTimeout, [self = shared_from_this(), pass, &target, began](Failure failure) {
    const Duration latency = Clock::now() - began;
    TaskTraffic& traffic = *self->subject_.traffic;
    traffic.targetHealth.set(target, !failure);
    if (failure) {
      self->console_.log(LogLevel::Warn, "[{}] 健康检查: {} ✗ (错误: {})", self->subject_.name, target, *failure);
    } else {
      ++pass->healthy;
      self->console_.log(LogLevel::Debug, "[{}] 健康检查: {} ✓ (延迟: {})", self->subject_.name, target,
                         formatDuration(roundToMillisecond(latency)));
    }
    ++pass->next;
    self->probeNext(pass);
  });
}

void HealthChecker::summarise(const Pass& pass) {
  const std::vector<std::string>& targets = subject_.targets;
  const char* health = healthText(pass.healthy, targets.size());
  // The report comes first: if the task no longer runs, no event line is printed.
  if (!subject_.report || !subject_.report(health)) return;
  const TaskTraffic& traffic = *subject_.traffic;
  console_.out(fmt::format("[EVENT] CHECK_POINT|TASK={}|HEALTH={}|TARGETS={}/{}|TCPS={}|UDPS={}|RX={}|TX={}",
                           subject_.name, health, pass.healthy, targets.size(), traffic.TCPConnections.load(),
                           traffic.UDPConnections.load(), traffic.BytesRecv.load(), traffic.BytesSent.load()));
}

}  // namespace pf
