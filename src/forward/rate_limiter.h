#pragma once
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace pf {

using SteadyTime = std::chrono::steady_clock::time_point;

// Token bucket of `rate` bytes per second (also its capacity), shared by every relay
// charged to it. Callers are served in arrival order: one that finds the bucket short
// is given a wake-up time, and later callers queue behind that time. A rate of 0 limits
// nothing.
class RateLimiter {
 public:
  // Starts with a full bucket.
  explicit RateLimiter(std::int64_t rate,
                       std::function<SteadyTime()> clock = &std::chrono::steady_clock::now);
  // A task's own limiter: while its rate is 0 its bytes pay `process` (the process-wide
  // limiter, or none), so that the task's rate can go to and from 0 under running relays.
  static std::shared_ptr<RateLimiter> forTask(std::int64_t rate, std::shared_ptr<RateLimiter> process);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Pays for n bytes; returns when the caller may send them (not after now when it
  // may send at once). Thread-safe and never sleeps.
  SteadyTime reserve(std::int64_t n);
  // Pays for n bytes; the time until which the caller must hold them, or nullopt when it
  // may send them at once. Thread-safe and never sleeps.
  std::optional<SteadyTime> reserveDelay(std::int64_t n);
  // For coroutines: pays for n bytes, then waits on a timer of the current executor
  // when the bucket was short. A cancelled timer ends the wait early without error.
  boost::asio::awaitable<void> wait(std::int64_t n);

  // Takes a new rate at once: the bucket keeps what it holds up to the new capacity, and a
  // wait already queued is rescaled to the new rate. From 0 the bucket starts full, as a new
  // limiter's does; 0 limits nothing from now on (a wait already queued still ends at its
  // time). Thread-safe; below 0 is ignored.
  void setRate(std::int64_t rate);

  // The limiter that paces bytes charged here now: this one while its rate is above 0, else
  // the process's when that limits, else none. Read per step, so a new rate applies at once.
  RateLimiter* active() {
    if (rate() > 0) return this;
    return fallback_ && fallback_->rate() > 0 ? fallback_.get() : nullptr;
  }

  std::int64_t rate() const { return rate_.load(std::memory_order_relaxed); }
  std::int64_t tokens() const;

 private:
  struct Reservation {
    SteadyTime now;
    SteadyTime wake;
  };
  Reservation reserveAt(std::int64_t n);
  void refillLocked(SteadyTime start, std::int64_t rate);

  // Written under mu_; read without it only to skip a limiter of rate 0.
  std::atomic<std::int64_t> rate_;
  std::shared_ptr<RateLimiter> fallback_;
  const std::function<SteadyTime()> clock_;
  mutable std::mutex mu_;
  std::int64_t tokens_;
  // May lie in the future while an earlier caller is still waiting for its wake-up.
  SteadyTime lastTime_;
};

// The limiter that paces a relay holding `limiter` (which may be null) now.
inline RateLimiter* activeLimiter(RateLimiter* limiter) { return limiter ? limiter->active() : nullptr; }

}  // namespace pf
