/*
 * Keeps a token bucket that never makes a caller sleep under its lock: a reservation takes the
 * tokens at once and returns the time at which the bytes may go. The public calls share one
 * reservation step and differ in how they hand over that time. A rate of zero or less means no
 * limit.
 */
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

}  // namespace

RateLimiter::RateLimiter(std::int64_t rate, std::function<SteadyTime()> clock)
    : rate_(rate), clock_(std::move(clock)), tokens_(rate), lastTime_(clock_()) {}

// The count as of the last reservation, without refill for the time since.
std::int64_t RateLimiter::tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

RateLimiter::Reservation RateLimiter::reserveAt(std::int64_t n) {
  const SteadyTime now = clock_();
  if (rate_ <= 0) return {now, now};
  n = std::max<std::int64_t>(n, 0);

  std::lock_guard lock(mu_);
  // While an earlier caller waits, lastTime_ lies ahead, so refill starts from there and not from
  // now.
  const SteadyTime start = std::max(now, lastTime_);
  const double refill = toSeconds(start - lastTime_) * static_cast<double>(rate_);
  // Compared before converting: a long idle time would overflow the integer.
  if (refill >= static_cast<double>(rate_ - tokens_)) {
    tokens_ = rate_;
  } else {
    tokens_ += static_cast<std::int64_t>(refill);
  }
  lastTime_ = start;

  if (n <= tokens_) {
    tokens_ -= n;
    return {now, start};
  }
  // At rate 1000 with 200 tokens, 700 bytes are 500 short and wait 0.5 s. A further 100 bytes
  // meanwhile start from that wake-up and wait until 0.6 s. Requests above the capacity just wait
  // longer.
  const double waitNs = static_cast<double>(n - tokens_) / static_cast<double>(rate_) *
                        static_cast<double>(kNanosPerSecond);
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyTime::max() - start);
  // Capped in floating point before the cast, as a huge n at a low rate would overflow the time.
  const SteadyTime wake = waitNs >= static_cast<double>(room.count())
                              ? SteadyTime::max()
                              : start + std::chrono::nanoseconds(static_cast<std::int64_t>(waitNs));
  tokens_ = 0;
  lastTime_ = wake;
  return {now, wake};
}

SteadyTime RateLimiter::reserve(std::int64_t n) { return reserveAt(n).wake; }

std::optional<SteadyTime> RateLimiter::reserveDelay(std::int64_t n) {
  if (rate_ <= 0) return std::nullopt;
  const auto [now, wake] = reserveAt(n);
  if (wake <= now) return std::nullopt;
  return wake;
}

boost::asio::awaitable<void> RateLimiter::wait(std::int64_t n) {
  if (rate_ <= 0) co_return;
  const auto [now, wake] = reserveAt(n);
  if (wake <= now) co_return;
  // The bytes are already paid for; ending the wait early returns no tokens.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wake);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace pf
