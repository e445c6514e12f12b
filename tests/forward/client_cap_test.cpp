#include "forward/client_cap.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pf {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

ClientKey keyFor(const char* text) { return clientKeyOf(ip::make_address(text)); }

// Catches an IPv4 client over a dual-stack listener counted apart from the same client over
// IPv4, or distinct addresses folded together.
TEST(ClientKey, MappedIpv4IsItsIpv4) {
  EXPECT_EQ(keyFor("127.0.0.2"), keyFor("::ffff:127.0.0.2"));
  EXPECT_NE(keyFor("127.0.0.2"), keyFor("127.0.0.3"));
  EXPECT_NE(keyFor("::1"), keyFor("127.0.0.1"));
  EXPECT_EQ(clientKeyText(keyFor("::ffff:10.1.2.3")), "10.1.2.3");
  EXPECT_EQ(clientKeyText(keyFor("2001:db8::5")), "2001:db8::5");
}

// Catches a cap that admits one too many, counts one address's places on another, or keeps
// entries of addresses that hold nothing (growth with many distinct clients).
TEST(ClientCounts, TakesUpToTheLimitAndDropsEmptyEntries) {
  ClientCounts counts;
  const ClientKey a = keyFor("127.0.0.2");
  const ClientKey b = keyFor("127.0.0.3");
  EXPECT_TRUE(counts.tryTake(a, 2));
  EXPECT_TRUE(counts.tryTake(a, 2));
  EXPECT_FALSE(counts.tryTake(a, 2));
  EXPECT_TRUE(counts.tryTake(b, 2));
  EXPECT_EQ(counts.countOf(a), 2);
  EXPECT_EQ(counts.addresses(), 2u);
  counts.give(a);
  EXPECT_TRUE(counts.tryTake(a, 2));
  counts.give(a);
  counts.give(a);
  counts.give(b);
  EXPECT_EQ(counts.addresses(), 0u);
  for (int i = 0; i < 1000; ++i) {
    const ClientKey k = clientKeyOf(ip::address_v4(0x0A000000u + static_cast<unsigned>(i)));
    ASSERT_TRUE(counts.tryTake(k, 1));
    counts.give(k);
  }
  EXPECT_EQ(counts.addresses(), 0u);
}

// Catches a lost or doubled count when workers take and give places of the same addresses at once.
TEST(ClientCounts, ConcurrentTakersNeverPassTheLimitAndEndAtZero) {
  ClientCounts counts;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::atomic<int> overLimit{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const ClientKey k = clientKeyOf(ip::address_v4(0x7F000002u + static_cast<unsigned>((i + t) % 4)));
        if (!counts.tryTake(k, 3)) continue;
        if (counts.countOf(k) > 3) ++overLimit;
        counts.give(k);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overLimit.load(), 0);
  EXPECT_EQ(counts.addresses(), 0u);
}

// Catches a hold that gives its place back twice (a second client's place lost) or never (a
// leak), a cap of 0 that counts, and a lifted cap that strands the places already taken.
TEST(ClientCap, HoldsGiveBackExactlyOnce) {
  auto cap = std::make_shared<ClientCap>();
  const ClientKey a = keyFor("127.0.0.2");
  EXPECT_FALSE(cap->admit(a).hold.held());
  EXPECT_EQ(cap->counts().addresses(), 0u);
  cap->setLimit(1);
  auto first = cap->admit(a);
  ASSERT_TRUE(first.hold.held());
  EXPECT_TRUE(cap->admit(a).refused);
  ClientHold moved = std::move(first.hold);
  first.hold.release();
  EXPECT_EQ(cap->counts().countOf(a), 1);
  cap->setLimit(0);
  moved.release();
  moved.release();
  EXPECT_EQ(cap->counts().addresses(), 0u);
  cap->setLimit(1);
  {
    auto scoped = cap->admit(a);
    EXPECT_TRUE(scoped.hold.held());
  }
  EXPECT_EQ(cap->counts().addresses(), 0u);
  cap->setLimit(-3);
  EXPECT_EQ(cap->limit(), 0);
}

// Catches a log line per refusal, a burst whose last refusals are never written, or a flush
// that writes them before the second is over.
TEST(RefusalSummary, OneLineASecondAndTheBurstsRestAtTheFlush) {
  using Clock = RefusalSummary::Clock;
  const Clock::time_point t0{};
  RefusalSummary summary;
  auto first = summary.note("a", t0 + 10s);
  ASSERT_TRUE(first.now);
  EXPECT_EQ(first.now->count, 1u);
  EXPECT_FALSE(first.flushAfter);
  auto second = summary.note("b", t0 + 10s + 200ms);
  EXPECT_FALSE(second.now);
  ASSERT_TRUE(second.flushAfter);
  EXPECT_EQ(*second.flushAfter, std::chrono::duration_cast<Clock::duration>(800ms));
  auto third = summary.note("c", t0 + 10s + 500ms);
  EXPECT_FALSE(third.now);
  EXPECT_FALSE(third.flushAfter);
  auto flushed = summary.flush(t0 + 11s);
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->count, 2u);
  EXPECT_EQ(flushed->last, "c");
  // Within a second of the flush's line: kept for the next flush.
  auto fourth = summary.note("d", t0 + 11s + 100ms);
  EXPECT_FALSE(fourth.now);
  EXPECT_TRUE(fourth.flushAfter);
  EXPECT_EQ(summary.flush(t0 + 12s)->count, 1u);
  EXPECT_FALSE(summary.flush(t0 + 13s));
  // After a quiet second: at once again.
  EXPECT_TRUE(summary.note("e", t0 + 14s).now);
}

}  // namespace
}  // namespace pf
