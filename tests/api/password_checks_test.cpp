#include "api/password_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace pf {
namespace {

using namespace std::chrono_literals;

// Catches slots that let more holders in at once than their count, or lose a slot on release.
TEST(PasswordCheckSlots, NeverMoreHoldersThanSlots) {
  PasswordCheckSlots slots({.slots = 2, .wait = 10s});
  std::atomic<int> inside{0}, most{0}, done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      auto slot = slots.acquire();
      if (!slot) return;
      int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(5ms);
      --inside;
      ++done;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 12);
  EXPECT_LE(most.load(), 2);
  EXPECT_LE(slots.peak(), 2);
  EXPECT_GE(slots.peak(), 1);
  // Every slot came back: two can be held again at once.
  auto a = slots.acquire();
  auto b = slots.acquire();
  EXPECT_TRUE(a && b);
}

// Catches a full set of slots that blocks for ever, or hands out a slot it does not have.
TEST(PasswordCheckSlots, FullSlotsRefuseAfterTheWait) {
  PasswordCheckSlots slots({.slots = 1, .wait = 50ms});
  auto held = slots.acquire();
  ASSERT_TRUE(held);
  auto start = std::chrono::steady_clock::now();
  auto refused = slots.acquire();
  EXPECT_FALSE(refused);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(slots.peak(), 1);
}

// Catches a waiter that is not woken when a slot is given back before its wait ends.
TEST(PasswordCheckSlots, WaiterGetsASlotGivenBack) {
  PasswordCheckSlots slots({.slots = 1, .wait = 10s});
  std::optional<PasswordCheckSlots::Slot> held(slots.acquire());
  ASSERT_TRUE(*held);
  std::thread giveBack([&] {
    std::this_thread::sleep_for(20ms);
    held.reset();
  });
  auto start = std::chrono::steady_clock::now();
  auto slot = slots.acquire();
  giveBack.join();
  EXPECT_TRUE(slot);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace pf
