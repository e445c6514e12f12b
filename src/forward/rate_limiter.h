#pragma once
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace pf {

using SteadyTime = std::chrono::steady_clock::time_point;

// Token bucket of `rate` bytes per second (also its capacity), shared by every relay
// charged to it. Callers are served in arrival order: one that finds the bucket short
// is given a wake-up time, and later callers queue behind that time.
class RateLimiter {
 public:
  // Starts with a full bucket.
  explicit RateLimiter(std::int64_t rate,
                       std::function<SteadyTime()> clock = &std::chrono::steady_clock::now);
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
  // wait already queued is rescaled to the new rate. Thread-safe; `rate` above 0.
  void setRate(std::int64_t rate);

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
  const std::function<SteadyTime()> clock_;
  mutable std::mutex mu_;
  std::int64_t tokens_;
  // May lie in the future while an earlier caller is still waiting for its wake-up.
  SteadyTime lastTime_;
};

}  // namespace pf
