#include "forward/loop/workers.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#else
#include <filesystem>
#include <sched.h>
#endif

#include "forward/loopback.h"
#include "forward/upstream/target_rotation.h"

namespace pf {
namespace {

using namespace std::chrono_literals;

std::size_t threadsOfThisProcess() {
#ifdef _WIN32
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  std::size_t n = 0;
  for (BOOL ok = ::Thread32First(snap, &entry); ok; ok = ::Thread32Next(snap, &entry))
    if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++n;
  ::CloseHandle(snap);
  return n;
#else
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
#endif
}

// Waits a little for threads that are on their way out; a thread left behind stays.
std::size_t settledThreadCount(std::size_t expected) {
  std::size_t n = threadsOfThisProcess();
  for (int i = 0; i < 100 && n > expected; ++i) {
    std::this_thread::sleep_for(10ms);
    n = threadsOfThisProcess();
  }
  return n;
}

// Each loop that has run a timer may have a helper thread for its timers (Windows' completion
// ports have one). It must end with the loop: one that outlives it writes into freed memory.
// Catches a helper thread that the loop's teardown fails to join.
TEST(Workers, LoopsWithTimersLeaveNoThreadBehind) {
  auto round = [] {
    Workers workers(2);
    for (std::size_t i = 0; i < workers.size(); ++i) {
      std::promise<void> fired;
      boost::asio::steady_timer timer(workers.at(i), 1ms);
      timer.async_wait([&](const boost::system::error_code&) { fired.set_value(); });
      ASSERT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
    }
  };
  // Counted after a first round: a runtime may start a helper of its own with the process's
  // second thread (ThreadSanitizer does), once for the process.
  round();
  const std::size_t before = threadsOfThisProcess();
  ASSERT_GT(before, 0u);
  for (int i = 0; i < 10; ++i) round();
  EXPECT_EQ(settledThreadCount(before), before);
}

// The same for a loop a caller runs on a thread of its own, as the panel does, with the timer
// made by the dial.
TEST(Workers, OwnLoopWithDialTimerLeavesNoThreadBehind) {
  test::TcpServer target([](int fd) { test::readToEnd(fd); });
  // The dial keeps a reference to the list.
  const std::vector<std::string> targets{target.address()};
  const std::size_t before = threadsOfThisProcess();
  for (int round = 0; round < 10; ++round) {
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    TaskTraffic task;
    auto dialed = boost::asio::co_spawn(io, dialWithRotation(task, targets, io.get_executor(), {1s}),
                                        boost::asio::use_future);
    const bool done = dialed.wait_for(5s) == std::future_status::ready;
    work.reset();
    io.stop();
    runner.join();
    ASSERT_TRUE(done);
    auto dial = dialed.get();
    EXPECT_TRUE(dial) << dial.error.value_or("");
  }
  EXPECT_EQ(settledThreadCount(before), before);
}

#ifdef __linux__
// Started under taskset or a cpuset, the gateway runs one loop per core it may use: a loop
// per core of the whole machine would leave most of them waiting for a turn on the few it has.
TEST(Workers, DefaultCountFollowsTheCoresThisProcessMayUse) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(Workers::defaultCount(), static_cast<std::size_t>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  // A thread of its own, so that the test's own thread keeps its mask whatever happens.
  std::size_t narrowed = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) narrowed = Workers::defaultCount();
  }).join();
  EXPECT_EQ(narrowed, 1u);
}
#endif

}  // namespace
}  // namespace pf
