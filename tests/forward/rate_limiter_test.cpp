#include "forward/rate_limiter.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pf {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A clock that moves only when the test says so.
struct FakeClock {
  SteadyTime now = SteadyTime{} + 1h;
  std::function<SteadyTime()> function() {
    return [this] { return now; };
  }
};

struct Step {
  nanoseconds advance;  // clock moves by this much before the call
  std::int64_t n;
  nanoseconds wait;                    // wake-up time minus the call's time; 0 when none
  std::optional<std::int64_t> tokens;  // left in the bucket after the call
};

struct Case {
  const char* name;
  std::int64_t rate;
  std::vector<Step> steps;
};

// Catches a wrong refill, cap, wait length or queueing of callers behind an earlier wait.
TEST(RateLimiterTest, ReservesLikeATokenBucketServedInOrder) {
  const auto forever = 200 * 24h * 365;
  const Case cases[] = {
      {"first full bucket passes, overdraft waits", 1000, {{0s, 1000, 0s, 0}, {0s, 500, 500ms, 0}}},
      {"chunk larger than the bucket", 1000, {{0s, 32768, 31768ms, 0}}},
      {"idle time fills one second at most",
       1000,
       {{0s, 1000, 0s, 0}, {3s, 0, 0s, 1000}, {0s, 1001, 1ms, 0}}},
      {"very long idle time still caps", 1000, {{0s, 1000, 0s, 0}, {forever, 0, 0s, 1000}}},
      {"second caller queues behind the first",
       1000,
       {{0s, 1000, 0s, 0}, {0s, 1000, 1s, 0}, {0s, 1000, 2s, 0}}},
      {"caller during a wait queues after its end",
       1000,
       {{0s, 1000, 0s, 0}, {0s, 500, 500ms, 0}, {200ms, 100, 400ms, 0}}},
      {"caller after a wait ended is refilled from its end",
       1000,
       {{0s, 1000, 0s, 0}, {0s, 1000, 1s, 0}, {1500ms, 0, 0s, 500}}},
      {"fraction of a byte is lost",
       1000,
       {{0s, 1000, 0s, 0}, {999us, 0, 0s, 0}, {999us, 0, 0s, 0}, {2ms, 0, 0s, 2}}},
      {"zero bytes never wait", 1000, {{0s, 0, 0s, 1000}, {0s, 1000, 0s, 0}, {0s, 0, 0s, 0}}},
      {"partial bucket pays what it holds", 100, {{0s, 60, 0s, 40}, {0s, 90, 500ms, 0}}},
      {"rate 0 never waits", 0, {{0s, 1'000'000, 0s, 0}}},
      {"negative rate never waits", -5, {{0s, 1'000'000, 0s, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    RateLimiter limiter(c.rate, clock.function());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      clock.now += step.advance;
      const auto wait = limiter.reserve(step.n) - clock.now;
      EXPECT_NEAR(static_cast<double>(nanoseconds(wait).count()),
                  static_cast<double>(step.wait.count()), 1000.0);
      if (step.tokens) {
        EXPECT_EQ(limiter.tokens(), *step.tokens);
      }
    }
  }
}

// Catches a wake-up time that wraps around into the past for a chunk no rate could pay.
TEST(RateLimiterTest, UnpayableChunkDoesNotWrapIntoThePast) {
  FakeClock clock;
  RateLimiter limiter(1, clock.function());
  EXPECT_GT(limiter.reserve(std::numeric_limits<std::int64_t>::max()), clock.now + 24h * 365);
}

// Catches unguarded state: concurrent callers must each be charged exactly once, in one queue.
TEST(RateLimiterTest, ConcurrentCallersShareOneQueue) {
  FakeClock clock;
  RateLimiter limiter(1000, clock.function());
  constexpr int kThreads = 4;
  constexpr int kCalls = 50;
  std::vector<std::vector<SteadyTime>> wakes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) wakes[t].push_back(limiter.reserve(100));
    });
  }
  for (auto& thread : threads) thread.join();
  SteadyTime latest = clock.now;
  for (const auto& list : wakes) {
    for (SteadyTime wake : list) latest = std::max(latest, wake);
  }
  // 200 chunks of 100 bytes: the first 10 are paid by the full bucket, the rest 100 ms apart.
  EXPECT_NEAR(static_cast<double>(nanoseconds(latest - clock.now).count()),
              static_cast<double>(nanoseconds(19s).count()), 1000.0);
  EXPECT_EQ(limiter.tokens(), 0);
}

// Catches a wait that returns before the overdraft is paid off.
TEST(RateLimiterTest, AwaitedWaitLastsUntilTheOverdraftIsPaid) {
  boost::asio::io_context io;
  RateLimiter limiter(1000);
  std::optional<std::chrono::steady_clock::duration> waited;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await limiter.wait(1000);
        const auto start = std::chrono::steady_clock::now();
        co_await limiter.wait(200);
        waited = std::chrono::steady_clock::now() - start;
      },
      boost::asio::detached);
  io.run_for(10s);
  ASSERT_TRUE(waited.has_value());
  EXPECT_GE(*waited, 150ms);
}

// Catches a wait that sleeps the io thread and so stalls every other relay on it.
TEST(RateLimiterTest, AwaitedWaitLetsOtherWorkRun) {
  boost::asio::io_context io;
  RateLimiter limiter(1000);
  std::vector<std::string> order;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await limiter.wait(1100);
        order.push_back("limited");
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await boost::asio::post(io, boost::asio::use_awaitable);
        order.push_back("other");
      },
      boost::asio::detached);
  io.run_for(10s);
  EXPECT_EQ(order, (std::vector<std::string>{"other", "limited"}));
}

// Catches a limiter without a rate that waits or blocks anyway.
TEST(RateLimiterTest, NoRateNeverWaits) {
  boost::asio::io_context io;
  RateLimiter limiter(0);
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await limiter.wait(std::numeric_limits<std::int64_t>::max());
        done = true;
      },
      boost::asio::detached);
  io.run_for(10s);
  EXPECT_TRUE(done);
}

// Catches a new rate that is ignored, that lets the bucket hold more than the new rate, or that
// leaves a queued debt paid at the old rate.
TEST(RateLimiterTest, NewRateTakesEffectAtOnce) {
  struct RateCase {
    const char* name;
    std::int64_t before;
    std::int64_t spent;  // paid at the old rate before the change
    std::int64_t after;
    std::int64_t n;      // paid right after the change
    nanoseconds wait;
    std::int64_t tokens;
  };
  const RateCase cases[] = {
      {"full bucket shrinks to the new rate", 1000, 0, 100, 100, 0s, 0},
      {"partial bucket is kept below the new cap", 1000, 900, 5000, 100, 0s, 0},
      {"overdraft is paid at the new rate", 1000, 1000, 4000, 2000, 500ms, 0},
      {"queued debt is rescaled", 1000, 2000, 2000, 0, 500ms, 0},
      {"a rate from 0 starts with a full bucket", 0, 5000, 1000, 1000, 0s, 0},
      {"a rate of 0 limits nothing", 1000, 1000, 0, 1 << 30, 0s, 0},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    RateLimiter limiter(c.before, clock.function());
    limiter.reserve(c.spent);
    limiter.setRate(c.after);
    EXPECT_EQ(limiter.rate(), c.after);
    const auto wait = limiter.reserve(c.n) - clock.now;
    EXPECT_NEAR(static_cast<double>(nanoseconds(wait).count()), static_cast<double>(c.wait.count()),
                1000.0);
    EXPECT_EQ(limiter.tokens(), c.tokens);
  }
}

// Catches a task's own limiter that paces nothing once its rate is set, that keeps pacing after
// its rate went to 0, or that skips the process's limiter while the task has no rate of its own.
TEST(RateLimiterTest, TaskLimiterFallsBackToTheProcessOne) {
  auto process = std::make_shared<RateLimiter>(1000);
  const auto alone = RateLimiter::forTask(0, nullptr);
  const auto behind = RateLimiter::forTask(0, process);
  EXPECT_EQ(activeLimiter(nullptr), nullptr);
  EXPECT_EQ(alone->active(), nullptr);
  EXPECT_EQ(behind->active(), process.get());
  alone->setRate(500);
  behind->setRate(500);
  EXPECT_EQ(alone->active(), alone.get());
  EXPECT_EQ(behind->active(), behind.get());
  behind->setRate(0);
  alone->setRate(0);
  EXPECT_EQ(behind->active(), process.get());
  EXPECT_EQ(alone->active(), nullptr);
  // Below 0 is no rate at all: the limiter keeps the one it has.
  alone->setRate(-5);
  EXPECT_EQ(alone->rate(), 0);
}

}  // namespace
}  // namespace pf
