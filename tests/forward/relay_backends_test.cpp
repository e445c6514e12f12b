// The relay's logic on each loop that carries it: the project's own epoll loop and Asio's (the
// one Windows uses), over real loopback connections.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "forward/asio_relay_io.h"
#include "forward/buffer_pool.h"
#include "forward/event_loop.h"
#include "forward/loop_relay_io.h"
#include "forward/loop_pairs.h"
#include "forward/relay.h"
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

 protected:
  static void start(Relay& relay, const std::shared_ptr<Ends>& ends) {
    static BufferPool buffers(16 * 1024, 16);
    CopyOptions options;
    options.buffers = &buffers;
    relay.start(options, ends->toUpstream, ends->toClient, &Ends::onEnd, ends);
  }
};

class OwnLoop final : public Backend {
 public:
  ~OwnLoop() override { halt(); }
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
  std::unique_ptr<EventLoop> loop_ = std::make_unique<EventLoop>();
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

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_{[this] { io_.run(); }};
};

class RelayBackends : public ::testing::TestWithParam<const char*> {
 protected:
  std::unique_ptr<Backend> makeBackend() {
    if (std::string(GetParam()) == "own-loop") return std::make_unique<OwnLoop>();
    return std::make_unique<AsioLoop>();
  }
};

// Catches a backend that loses or reorders bytes around its waits (the landing area, a full
// sink, bulk reads), that drops a half-close, or that counts wrongly.
TEST_P(RelayBackends, BulkBothWaysWithHalfCloseArrivesByteExact) {
  auto backend = makeBackend();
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

INSTANTIATE_TEST_SUITE_P(Loops, RelayBackends, ::testing::Values("own-loop", "asio"));

// Catches a loop that, going away with relays still open, leaks their sockets or the relays
// themselves (each is held by its registration while open).
TEST(OwnLoopRelays, LoopGoingAwayClosesOpenRelaysAndFreesThem) {
  const std::size_t before = openDescriptors();
  auto ends = std::make_shared<Ends>();
  std::vector<std::weak_ptr<Relay>> relays;
  std::vector<int> testEnds;
  {
    OwnLoop backend;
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

}  // namespace
}  // namespace pf
