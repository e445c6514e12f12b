#include "forward/loop/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "forward/tcp/accept_loop.h"
#include "forward/loop_pairs.h"
#include "test_support.h"

namespace pf {
namespace {

using namespace std::chrono_literals;

using test::makeNonBlocking;
using test::openDescriptors;
using test::tcpPair;

// The loop on a thread of its own, stopped and joined at the end of the test.
struct RunningLoop {
  explicit RunningLoop(EventLoop::RingUse ringUse = EventLoop::RingUse::IfAvailable) : loop(ringUse) {}
  EventLoop loop;
  std::thread thread{[this] { loop.run(); }};
  ~RunningLoop() { halt(); }
  void halt() {
    if (!thread.joinable()) return;
    loop.stop();
    thread.join();
  }
  // Runs `task` on the loop's thread and waits for it.
  template <typename F>
  auto call(F task) {
    std::promise<decltype(task())> done;
    auto result = done.get_future();
    loop.post([&] {
      if constexpr (std::is_void_v<decltype(task())>) {
        task();
        done.set_value();
      } else {
        done.set_value(task());
      }
    });
    return result.get();
  }
};

// Every loop test runs with the loop waiting in its io_uring (where the kernel has one) and in
// epoll alone: sockets, posts and timers reach their handlers the same way in both.
class EventLoopModes : public ::testing::TestWithParam<EventLoop::RingUse> {};

// Reads what arrives, as a relay does: until a short read says the socket is drained.
// `chunk` bytes at most per turn; a full chunk defers the next turn instead of reading on, so
// the socket stays "readable" with data still buffered while the loop does other work.
class Reader final : public EventLoop::Handler {
 public:
  // Made before the loop, so that it outlives the loop's closing of what is still registered.
  Reader(int fd, std::size_t chunk) : chunk_(chunk) {
    watch.fd = fd;
    watch.handler = this;
  }
  // Registers on `loop`, from the loop's thread.
  int attach(EventLoop& loop) {
    loop_ = &loop;
    return loop.add(watch);
  }
  void onReady(std::uint32_t) override {
    ++wakeUps;
    if (!turnPosted_) readTurn();
  }
  EventLoop::Watch watch;
  std::atomic<std::size_t> bytes{0};
  std::atomic<int> wakeUps{0};
  std::atomic<bool> sawEnd{false};
  std::atomic<bool> endWasReported{false};

 private:
  void readTurn() {
    turnPosted_ = false;
    if (!watch.readable || watch.fd < 0) return;
    std::vector<char> buffer(chunk_);
    ssize_t n = ::read(watch.fd, buffer.data(), buffer.size());
    if (n > 0) bytes += static_cast<std::size_t>(n);
    if (n == 0) {
      endWasReported = watch.peerClosed;
      sawEnd = true;
      loop_->close(watch);
      return;
    }
    if (n < 0 || static_cast<std::size_t>(n) < chunk_) {
      // Drained: only a new edge brings more, unless the end was reported already.
      watch.readable = watch.peerClosed;
      if (!watch.readable) return;
    }
    turnPosted_ = true;
    loop_->defer([this] { readTurn(); });
  }
  EventLoop* loop_ = nullptr;
  std::size_t chunk_;
  bool turnPosted_ = false;
};

// Catches a loop that re-arms a socket per wait, or misses an edge after an idle spell.
TEST_P(EventLoopModes, SocketIdlesWakesAndIdlesOnOneRegistration) {
  auto [server, client] = tcpPair();
  Reader reader(server, 64 * 1024);
  RunningLoop rig(GetParam());
  ASSERT_EQ(rig.call([&] { return reader.attach(rig.loop); }), 0);
  for (int round = 1; round <= 5; ++round) {
    ASSERT_TRUE(test::sendAll(client, "ping", 4));
    ASSERT_TRUE(test::waitFor([&] { return reader.bytes == 4u * round; })) << "round " << round;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(rig.call([&] { return rig.loop.controlCalls(); }), 1u);
  // One wake-up for the writable edge at registration, one per message.
  EXPECT_LE(reader.wakeUps, 6);
  test::closeSocket(client);
  EXPECT_TRUE(test::waitFor([&] { return reader.sawEnd.load(); }));
  EXPECT_EQ(rig.call([&] { return rig.loop.registered(); }), 0u);
}

// Catches an end of stream lost behind data still buffered: the close comes on the same
// edge as the data, and the reader takes the data in small turns afterwards.
TEST_P(EventLoopModes, PeerCloseSeenWhileDataIsStillBuffered) {
  auto [server, client] = tcpPair();
  const std::string payload = test::randomBytes(200 * 1024, 7);
  ASSERT_TRUE(test::sendAll(client, payload.data(), payload.size()));
  ::shutdown(client, SHUT_WR);
  // Everything, the end included, is queued before the socket is even registered.
  std::this_thread::sleep_for(50ms);
  Reader reader(server, 4096);
  RunningLoop rig(GetParam());
  ASSERT_EQ(rig.call([&] { return reader.attach(rig.loop); }), 0);
  ASSERT_TRUE(test::waitFor([&] { return reader.sawEnd.load(); }));
  EXPECT_EQ(reader.bytes, payload.size());
  EXPECT_TRUE(reader.endWasReported);
  test::closeSocket(client);
}

// Catches posts from other threads run out of order or lost, and timers run out of order,
// early, or after being cancelled.
TEST_P(EventLoopModes, CrossThreadPostsAndTimersRunInOrder) {
  RunningLoop rig(GetParam());
  std::vector<int> seen;  // touched on the loop's thread only
  std::vector<std::thread> posters;
  for (int t = 0; t < 2; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) rig.loop.post([&seen, t, i] { seen.push_back(t * 1000 + i); });
    });
  }
  for (auto& p : posters) p.join();
  std::vector<std::string> fired;
  std::atomic<bool> last{false};
  const auto made = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point firstFiredAt;
  rig.call([&] {
    rig.loop.after(30ms, [&] {
      fired.push_back("30ms");
      last = true;
    });
    rig.loop.after(10ms, [&] {
      firstFiredAt = std::chrono::steady_clock::now();
      fired.push_back("10ms a");
    });
    rig.loop.after(10ms, [&] { fired.push_back("10ms b"); });
    auto cancelled = rig.loop.after(5ms, [&] { fired.push_back("cancelled"); });
    rig.loop.after(0ms, [&] { fired.push_back("now"); });
    rig.loop.cancel(cancelled);
  });
  ASSERT_TRUE(test::waitFor([&] { return last.load(); }));
  rig.halt();
  EXPECT_EQ(fired, (std::vector<std::string>{"now", "10ms a", "10ms b", "30ms"}));
  EXPECT_GE(firstFiredAt - made, 10ms);
  ASSERT_EQ(seen.size(), 1000u);
  int next[2] = {0, 1000};
  for (int v : seen) {
    const int t = v / 1000;
    EXPECT_EQ(v, next[t]++);
  }
}

// Clients of an AcceptLoop on its own loop; the accepted sockets are closed with the test.
struct AcceptRig {
  std::vector<int> accepted;  // loop thread
  std::atomic<std::size_t> count{0};
  std::atomic<bool> ended{false};
  RunningLoop rig;
  std::shared_ptr<AcceptLoop> acceptor;
  std::uint16_t port = 0;

  AcceptRig() {
    int listener = test::listenTcp();
    makeNonBlocking(listener);
    port = test::boundPort(listener);
    acceptor = std::make_shared<AcceptLoop>(
        rig.loop, listener,
        [this](int fd, const sockaddr_storage&, socklen_t) {
          accepted.push_back(fd);
          ++count;
        },
        [this] { ended = true; });
  }
  ~AcceptRig() {
    rig.call([&] {
      acceptor->close();
      acceptor.reset();
    });
    rig.halt();
    for (int fd : accepted) ::close(fd);
  }
  std::size_t pauses() { return rig.call([&] { return acceptor->pauses(); }); }
};

// Catches accepts that stop before the queue is empty: a burst of clients larger than one
// turn shares a single edge.
TEST(AcceptLoop, BurstTakenOnOneEdge) {
  AcceptRig a;
  std::vector<int> clients;
  const std::size_t burst = 3 * AcceptLoop::kAcceptsPerTurn + 5;
  // Connected before the listener is registered: the whole burst is one edge.
  for (std::size_t i = 0; i < burst; ++i) clients.push_back(test::connectTcp(a.port));
  ASSERT_EQ(a.rig.call([&] { return a.acceptor->start(); }), 0);
  EXPECT_TRUE(test::waitFor([&] { return a.count == burst; })) << a.count;
  for (int fd : clients) test::closeSocket(fd);
  EXPECT_FALSE(a.ended);
}

// Catches an accept loop that spins while the process is out of descriptors, gives up on the
// listener, or does not take the waiting clients once descriptors are free again.
TEST(AcceptLoop, OutOfDescriptorsPausesAndRecovers) {
  if (test::kSanitizerNeedsDescriptors) GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
  AcceptRig a;
  std::vector<int> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(test::connectTcp(a.port));
  // The loop makes its ring when it begins to run: a ring made while the hoard holds every
  // descriptor fails and gives back what it had opened, which an accept would then take.
  a.rig.call([] {});
  {
    test::DescriptorHoard hoard;
    ASSERT_TRUE(hoard.exhausted());
    ASSERT_EQ(a.rig.call([&] { return a.acceptor->start(); }), 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(a.count, 0u);
    const std::size_t pauses = a.pauses();
    // One try per pause of 50 ms: a loop that spins would count thousands.
    EXPECT_GE(pauses, 1u);
    EXPECT_LE(pauses, 300 / 50 + 2);
  }
  EXPECT_TRUE(test::waitFor([&] { return a.count == clients.size(); })) << a.count;
  EXPECT_FALSE(a.ended);
  for (int fd : clients) test::closeSocket(fd);
}

// Catches a loop that leaks the sockets still registered, its own descriptors, or the work
// still queued when it stops with connections open.
TEST_P(EventLoopModes, StopWithSocketsOpenClosesEveryDescriptor) {
  struct Idle final : EventLoop::Handler {
    void onReady(std::uint32_t) override {}
  };
  const std::size_t before = openDescriptors();
  std::vector<Idle> handlers(20);
  std::vector<EventLoop::Watch> watches(40);
  auto queued = std::make_shared<int>(0);
  {
    RunningLoop rig(GetParam());
    for (std::size_t i = 0; i < handlers.size(); ++i) {
      auto [a, b] = tcpPair();
      makeNonBlocking(b);
      watches[2 * i].fd = a;
      watches[2 * i + 1].fd = b;
      watches[2 * i].handler = watches[2 * i + 1].handler = &handlers[i];
    }
    rig.call([&] {
      for (auto& w : watches) ASSERT_EQ(rig.loop.add(w), 0);
      rig.loop.after(1h, [queued] {});
    });
    EXPECT_EQ(rig.call([&] { return rig.loop.registered(); }), 40u);
    rig.halt();
    rig.loop.post([queued] {});
    EXPECT_EQ(queued.use_count(), 3);
  }
  EXPECT_EQ(queued.use_count(), 1);
  for (const auto& w : watches) EXPECT_EQ(w.fd, -1);
  EXPECT_EQ(openDescriptors(), before);
}

// Catches a loop that ignores the choice: one told never to use io_uring must not take one, and
// one allowed to must take it wherever the kernel gives one out.
TEST_P(EventLoopModes, TakesARingOnlyWhereAllowedAndAvailable) {
  const bool kernelGivesOne = Ring::open() != nullptr;
  RunningLoop rig(GetParam());
  const bool hasRing = rig.call([&] { return rig.loop.ring() != nullptr; });
  EXPECT_EQ(hasRing, GetParam() == EventLoop::RingUse::IfAvailable && kernelGivesOne);
}

INSTANTIATE_TEST_SUITE_P(Loops, EventLoopModes,
                         ::testing::Values(EventLoop::RingUse::IfAvailable, EventLoop::RingUse::Never),
                         [](const auto& info) {
                           return info.param == EventLoop::RingUse::Never ? "Epoll" : "Ring";
                         });

}  // namespace
}  // namespace pf
