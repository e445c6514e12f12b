#include "tasks/save_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "test_support.h"

namespace pf {
namespace {

// A save that can be held inside until the test lets it go.
struct HeldSave {
  std::mutex mu;
  std::condition_variable changed;
  bool released = false;
  std::atomic<int> entered{0};
  std::atomic<int> finished{0};

  void operator()() {
    ++entered;
    std::unique_lock lock(mu);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    ++finished;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    changed.notify_all();
  }
};

// Catches a request that waits for the save it asks for, and a burst of requests during a save
// written as a save each rather than folded into one after it.
TEST(SaveWorker, RequestsNeverWaitAndABurstCostsOneMoreSave) {
  HeldSave held;
  SaveWorker worker([&] { held(); });
  worker.request();
  ASSERT_TRUE(test::waitFor([&] { return held.entered == 1; }));
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) worker.request();
  // Far below the ten seconds a held save would keep a waiting request.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(held.finished, 0);
  held.release();
  worker.flush();
  EXPECT_EQ(held.finished, 2);
  EXPECT_EQ(held.entered, 2);
}

// Catches a request lost when the worker ends right after it, and a flush that returns before
// the save it waits for is written.
TEST(SaveWorker, EndAndFlushWriteWhatWasAsked) {
  std::atomic<int> saves{0};
  {
    SaveWorker worker([&] { ++saves; });
    worker.flush();  // nothing asked: returns at once
    EXPECT_EQ(saves, 0);
    worker.request();
    worker.flush();
    EXPECT_EQ(saves, 1);
    worker.request();
  }
  EXPECT_EQ(saves, 2);
}

}  // namespace
}  // namespace pf
