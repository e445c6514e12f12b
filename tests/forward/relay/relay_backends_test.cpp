// The relay's logic on each loop that carries it: the project's own loop with its io_uring and
// without (epoll alone, where the kernel refuses io_uring) and Asio's (the one Windows uses),
// over real loopback connections.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "forward/relay/asio_relay_io.h"
#include "forward/relay/buffer_pool.h"
#include "forward/loop/event_loop.h"
#include "forward/relay/loop_relay_io.h"
#include "forward/loop_pairs.h"
#include "forward/peer_endings.h"
#include "forward/relay/relay.h"
#include "test_support.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

using test::openDescriptors;
using test::tcpPair;

// What a relay's owner does at its end: the counters, and the sockets closed.
struct Ends {
  std::atomic<int> count{0};
  std::atomic<std::int64_t> toUpstream{0};
  std::atomic<std::int64_t> toClient{0};
  static void onEnd(const std::shared_ptr<void>& context, Relay& relay) {
    relay.io().closeAll(false);
    ++static_cast<Ends*>(context.get())->count;
  }
};

// One loop on a thread of its own, relaying pairs of sockets.
class Backend {
 public:
  virtual ~Backend() = default;
  // Starts relaying between the two sockets (both taken over); the relay, once started.
  virtual std::shared_ptr<Relay> relay(int client, int upstream, const std::shared_ptr<Ends>& ends) = 0;
  // Runs `task` on the loop's thread and waits for it.
  virtual void call(std::function<void()> task) = 0;

 protected:
  static void start(Relay& relay, const std::shared_ptr<Ends>& ends) {
    static BufferPool buffers(16 * 1024, 16);
    RelayOptions options;
    options.buffers = &buffers;
    relay.start(options, ends->toUpstream, ends->toClient, &Ends::onEnd, ends);
  }
};

class OwnLoop final : public Backend {
 public:
  explicit OwnLoop(EventLoop::RingUse ringUse) : loop_(std::make_unique<EventLoop>(ringUse)) {}
  ~OwnLoop() override { halt(); }
  // Whether the relays made from now on go through the loop's ring.
  bool onRing() {
    std::promise<bool> has;
    loop_->post([&] { has.set_value(loop_->ring() != nullptr); });
    return has.get_future().get();
  }
  std::shared_ptr<Relay> relay(int client, int upstream, const std::shared_ptr<Ends>& ends) override {
    std::promise<std::shared_ptr<Relay>> made;
    loop_->post([&] {
      auto io = std::make_unique<LoopRelayIo>(*loop_, client);
      io->adoptUpstream(upstream);
      auto relay = std::make_shared<Relay>(std::move(io));
      start(*relay, ends);
      made.set_value(relay);
    });
    return made.get_future().get();
  }
  void call(std::function<void()> task) override {
    std::promise<void> done;
    loop_->post([&] {
      task();
      done.set_value();
    });
    done.get_future().get();
  }
  void halt() {
    if (!thread_.joinable()) return;
    loop_->stop();
    thread_.join();
  }
  // Stops and destroys the loop with whatever it still holds.
  void destroy() {
    halt();
    loop_.reset();
  }

 private:
  std::unique_ptr<EventLoop> loop_;
  std::thread thread_{[this] { loop_->run(); }};
};

class AsioLoop final : public Backend {
 public:
  ~AsioLoop() override {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  std::shared_ptr<Relay> relay(int client, int upstream, const std::shared_ptr<Ends>& ends) override {
    std::promise<std::shared_ptr<Relay>> made;
    boost::asio::post(io_, [&] {
      tcp::socket clientSocket(io_);
      clientSocket.assign(tcp::v4(), client);
      auto io = std::make_unique<AsioRelayIo>(std::move(clientSocket));
      io->upstream().assign(tcp::v4(), upstream);
      auto relay = std::make_shared<Relay>(std::move(io));
      start(*relay, ends);
      made.set_value(relay);
    });
    return made.get_future().get();
  }
  void call(std::function<void()> task) override {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      task();
      done.set_value();
    });
    done.get_future().get();
  }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_{[this] { io_.run(); }};
};

// The kernel may refuse io_uring (a sysctl, a container's seccomp filter): the loop then works
// without it, and the ring's case has nothing to test.
class RelayBackends : public ::testing::TestWithParam<const char*> {
 protected:
  std::unique_ptr<Backend> makeBackend() {
    const std::string name = GetParam();
    if (name == "asio") return std::make_unique<AsioLoop>();
    auto loop = std::make_unique<OwnLoop>(name == "own-loop-ring" ? EventLoop::RingUse::IfAvailable
                                                                  : EventLoop::RingUse::Never);
    if (name == "own-loop-ring" && !loop->onRing()) ringMissing_ = true;
    return loop;
  }
  bool ringMissing_ = false;
};

// Catches a backend that loses or reorders bytes around its waits (the landing area, a full
// sink, bulk reads), that drops a half-close, or that counts wrongly.
TEST_P(RelayBackends, BulkBothWaysWithHalfCloseArrivesByteExact) {
  auto backend = makeBackend();
  if (ringMissing_) GTEST_SKIP() << "the kernel refuses io_uring here";
  auto ends = std::make_shared<Ends>();
  auto [relayClient, client] = tcpPair();
  auto [relayUpstream, target] = tcpPair();
  backend->relay(relayClient, relayUpstream, ends);

  const std::string upload = test::randomBytes(3 << 20, 7);
  const std::string answer = test::randomBytes(1 << 20, 8);
  // The target reads the whole upload (its end shows the client's half-close came through),
  // then answers and closes.
  auto targetSide = std::async(std::launch::async, [&, target = target] {
    std::string got = test::readToEnd(target);
    test::sendAll(target, answer.data(), answer.size());
    test::closeSocket(target);
    return got;
  });
  ASSERT_TRUE(test::sendAll(client, upload.data(), upload.size()));
  ::shutdown(client, SHUT_WR);
  const std::string back = test::readToEnd(client);
  EXPECT_TRUE(targetSide.get() == upload);
  EXPECT_TRUE(back == answer) << back.size();
  test::closeSocket(client);
  ASSERT_TRUE(test::waitFor([&] { return ends->count == 1; }, 5s));
  EXPECT_EQ(ends->toUpstream, static_cast<std::int64_t>(upload.size()));
  EXPECT_EQ(ends->toClient, static_cast<std::int64_t>(answer.size()));
}

// Catches a backend that answers a small exchange late (a missed edge after a short read) or
// not at all: many request/answer rounds over one idle-between relay.
TEST_P(RelayBackends, SmallExchangesAfterIdleSpellsAreAnswered) {
  auto backend = makeBackend();
  if (ringMissing_) GTEST_SKIP() << "the kernel refuses io_uring here";
  auto ends = std::make_shared<Ends>();
  auto [relayClient, client] = tcpPair();
  auto [relayUpstream, target] = tcpPair();
  backend->relay(relayClient, relayUpstream, ends);
  for (int round = 0; round < 20; ++round) {
    const std::string request = "ping " + std::to_string(round);
    ASSERT_TRUE(test::sendAll(client, request.data(), request.size()));
    char buffer[64];
    const auto got = ::recv(target, buffer, sizeof buffer, 0);
    ASSERT_EQ(std::string(buffer, got > 0 ? got : 0), request);
    ASSERT_TRUE(test::sendAll(target, buffer, static_cast<std::size_t>(got)));
    const auto back = ::recv(client, buffer, sizeof buffer, 0);
    ASSERT_EQ(std::string(buffer, back > 0 ? back : 0), request);
    if (round % 5 == 0) std::this_thread::sleep_for(20ms);
  }
  test::closeSocket(client);
  test::closeSocket(target);
  EXPECT_TRUE(test::waitFor([&] { return ends->count == 1; }, 5s));
}

// Catches an upstream handed on (to the pool, which other loops take from) with anything of the
// relay still armed on it that reads: that would take the answer meant for the socket's next
// user. The relay has stopped reading, as at its end, but its loop has not had a turn since.
TEST_P(RelayBackends, UpstreamHandedOnKeepsItsNextAnswer) {
  auto backend = makeBackend();
  if (ringMissing_) GTEST_SKIP() << "the kernel refuses io_uring here";
  auto ends = std::make_shared<Ends>();
  auto [relayClient, client] = tcpPair();
  auto [relayUpstream, target] = tcpPair();
  auto relay = backend->relay(relayClient, relayUpstream, ends);
  // One exchange, so that both directions are idle and waiting to read.
  ASSERT_TRUE(test::sendAll(target, "hello", 5));
  char buffer[16];
  ASSERT_EQ(::recv(client, buffer, sizeof buffer, 0), 5);
  std::this_thread::sleep_for(20ms);
  sock::Handle handedOn = sock::kNoHandle;
  std::string got;
  backend->call([&, target = target] {
    relay->io().cancelRead(Direction::ToClient);
    handedOn = relay->io().releaseUpstream();
    if (handedOn == sock::kNoHandle) return;
    test::sendAll(target, "answer", 6);
    for (int tries = 0; tries < 100 && got.size() < 6; ++tries) {
      const auto n = ::recv(handedOn, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
      if (n <= 0) std::this_thread::sleep_for(2ms);
    }
    relay->close();
  });
  ASSERT_NE(handedOn, sock::kNoHandle);
  EXPECT_EQ(got, "answer");
  ::close(handedOn);
  test::closeSocket(client);
  test::closeSocket(target);
}

// Catches a peer gone while the relay waits on the other side, which no read or write of the
// relay would notice: a client that resets while its target does not read (the relay waits for
// room at the target), the mirror case, and a client that resets after its half-close while
// its target is silent. Each must end the relay within a second (the limit has a margin for
// sanitizer builds on a busy machine).
TEST_P(RelayBackends, PeerGoneWhileTheRelayWaitsOnTheOtherSideEndsIt) {
  enum class Gone { ClientWhileTargetDoesNotRead, TargetWhileClientDoesNotRead, ClientAfterItsHalfClose };
  const Gone cases[] = {Gone::ClientWhileTargetDoesNotRead, Gone::TargetWhileClientDoesNotRead,
                        Gone::ClientAfterItsHalfClose};
  auto backend = makeBackend();
  if (ringMissing_) GTEST_SKIP() << "the kernel refuses io_uring here";
  for (Gone gone : cases) {
    SCOPED_TRACE(static_cast<int>(gone));
    auto ends = std::make_shared<Ends>();
    auto [relayClient, client] = tcpPair();
    auto [relayUpstream, target] = tcpPair();
    backend->relay(relayClient, relayUpstream, ends);
    int leaving = client;
    int staying = target;
    if (gone == Gone::ClientWhileTargetDoesNotRead) {
      EXPECT_GT(test::writeUntilStalled(client), 0u);
    } else if (gone == Gone::TargetWhileClientDoesNotRead) {
      EXPECT_GT(test::writeUntilStalled(target), 0u);
      std::swap(leaving, staying);
    } else {
      ASSERT_TRUE(test::sendAll(client, "request", 7));
      ::shutdown(client, SHUT_WR);
      EXPECT_EQ(test::readToEnd(target), "request");
      // Long enough for the relay to settle into its wait for the answer.
      std::this_thread::sleep_for(400ms);
    }
    test::closeWithReset(leaving);
    EXPECT_TRUE(test::waitFor([&] { return ends->count == 1; }, 3s)) << "the relay is still held";
    test::closeSocket(staying);
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, RelayBackends, ::testing::Values("own-loop-ring", "own-loop-epoll", "asio"));

class OwnLoopRelays : public ::testing::TestWithParam<EventLoop::RingUse> {};

// Catches a loop that, going away with relays still open, leaks their sockets or the relays
// themselves (each is held by its registration, or by its reads in flight on the ring, while open).
TEST_P(OwnLoopRelays, LoopGoingAwayClosesOpenRelaysAndFreesThem) {
  const std::size_t before = openDescriptors();
  auto ends = std::make_shared<Ends>();
  std::vector<std::weak_ptr<Relay>> relays;
  std::vector<int> testEnds;
  {
    OwnLoop backend(GetParam());
    for (int i = 0; i < 5; ++i) {
      auto [relayClient, client] = tcpPair();
      auto [relayUpstream, target] = tcpPair();
      relays.push_back(backend.relay(relayClient, relayUpstream, ends));
      ASSERT_TRUE(test::sendAll(client, "x", 1));
      char byte = 0;
      ASSERT_EQ(::recv(target, &byte, 1, 0), 1);
      testEnds.push_back(client);
      testEnds.push_back(target);
    }
    backend.destroy();
  }
  for (const auto& relay : relays) EXPECT_TRUE(relay.expired());
  // Every relay's sockets are closed: each test end sees its peer gone.
  for (int fd : testEnds) {
    EXPECT_TRUE(test::sawClose(fd));
    test::closeSocket(fd);
  }
  EXPECT_EQ(ends->count, 0);
  EXPECT_EQ(openDescriptors(), before);
}

INSTANTIATE_TEST_SUITE_P(Loops, OwnLoopRelays,
                         ::testing::Values(EventLoop::RingUse::IfAvailable, EventLoop::RingUse::Never),
                         [](const auto& info) {
                           return info.param == EventLoop::RingUse::Never ? "Epoll" : "Ring";
                         });

}  // namespace
}  // namespace pf
