#include "forward/rate_limiter.h"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pf {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Whole seconds and the rest are converted separately, as a large nanosecond count would be
// rounded in a double.
double toSeconds(std::chrono::nanoseconds elapsed) {
  const auto ns = elapsed.count();
  return static_cast<double>(ns / kNanosPerSecond) +
         static_cast<double>(ns % kNanosPerSecond) / static_cast<double>(kNanosPerSecond);
}

// `start` plus `ns` nanoseconds, held at the clock's end.
SteadyTime addCapped(SteadyTime start, double ns) {
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyTime::max() - start);
  return ns >= static_cast<double>(room.count()) ? SteadyTime::max()
                                                 : start + std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

}  // namespace

RateLimiter::RateLimiter(std::int64_t rate, std::function<SteadyTime()> clock)
    : rate_(rate), clock_(std::move(clock)), tokens_(rate), lastTime_(clock_()) {}

std::shared_ptr<RateLimiter> RateLimiter::forTask(std::int64_t rate, std::shared_ptr<RateLimiter> process) {
  auto limiter = std::make_shared<RateLimiter>(std::max<std::int64_t>(rate, 0));
  limiter->fallback_ = std::move(process);
  return limiter;
}

// The count as of the last reservation, without refill for the time since.
std::int64_t RateLimiter::tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

void RateLimiter::refillLocked(SteadyTime start, std::int64_t rate) {
  const double refill = toSeconds(start - lastTime_) * static_cast<double>(rate);
  // Compared before converting: a long idle time would overflow the integer.
  if (refill >= static_cast<double>(rate - tokens_)) {
    tokens_ = rate;
  } else {
    tokens_ += static_cast<std::int64_t>(refill);
  }
  lastTime_ = start;
}

RateLimiter::Reservation RateLimiter::reserveAt(std::int64_t n) {
  const SteadyTime now = clock_();
  if (rate() <= 0) return {now, now};
  n = std::max<std::int64_t>(n, 0);

  std::lock_guard lock(mu_);
  const std::int64_t rate = rate_.load(std::memory_order_relaxed);
  const SteadyTime start = std::max(now, lastTime_);
  refillLocked(start, rate);

  if (n <= tokens_) {
    tokens_ -= n;
    return {now, start};
  }
  const double waitNs = static_cast<double>(n - tokens_) / static_cast<double>(rate) *
                        static_cast<double>(kNanosPerSecond);
  const SteadyTime wake = addCapped(start, waitNs);
  tokens_ = 0;
  lastTime_ = wake;
  return {now, wake};
}

void RateLimiter::setRate(std::int64_t rate) {
  if (rate < 0) return;
  const SteadyTime now = clock_();
  std::lock_guard lock(mu_);
  const std::int64_t old = rate_.load(std::memory_order_relaxed);
  if (old <= 0 || rate == 0) {
    // Nothing was counted while the rate was 0: begin again as a new limiter does.
    tokens_ = rate;
    lastTime_ = std::max(now, lastTime_);
    rate_.store(rate, std::memory_order_relaxed);
    return;
  }
  if (lastTime_ > now) {
    // Bytes already promised to queued callers are paid off at the new rate from now on.
    const double owedNs = static_cast<double>((lastTime_ - now).count()) * static_cast<double>(old) /
                          static_cast<double>(rate);
    lastTime_ = addCapped(now, owedNs);
  } else {
    refillLocked(now, old);
  }
  tokens_ = std::min(tokens_, rate);
  rate_.store(rate, std::memory_order_relaxed);
}

SteadyTime RateLimiter::reserve(std::int64_t n) { return reserveAt(n).wake; }

std::optional<SteadyTime> RateLimiter::reserveDelay(std::int64_t n) {
  if (rate() <= 0) return std::nullopt;
  const auto [now, wake] = reserveAt(n);
  if (wake <= now) return std::nullopt;
  return wake;
}

boost::asio::awaitable<void> RateLimiter::wait(std::int64_t n) {
  if (rate() <= 0) co_return;
  const auto [now, wake] = reserveAt(n);
  if (wake <= now) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wake);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace pf
