#include "forward/edge_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "forward/loopback.h"

namespace pf {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// One finished read, as its handler saw it.
struct Outcome {
  error_code ec;
  std::size_t n = 0;
};

// A connected loopback pair: `ours` belongs to a loop of the test's own (run by the test
// thread), `peer` is a plain descriptor the test writes with.
class EdgeReadTest : public ::testing::Test {
 protected:
  void SetUp() override { open(true); }
  // `adopt`: taken over as the forwarders take their sockets; otherwise a plain assign, as a
  // socket from elsewhere (the connection pool) arrives.
  void open(bool adopt) {
    int listener = test::listenTcp();
    ASSERT_GE(listener, 0);
    peer_ = test::connectTcp(test::boundPort(listener));
    ASSERT_GE(peer_, 0);
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(fd, 0);
    error_code ec;
    if (adopt) {
      edgeAdopt(ours_, tcp::v4(), fd, ec);
    } else {
      ours_.assign(tcp::v4(), fd, ec);
    }
    ASSERT_FALSE(ec) << ec.message();
  }
  void TearDown() override {
    if (peer_ >= 0) ::close(peer_);
  }

  void startRead() {
    outcome_.reset();
    read_.read(ours_, buf_, sizeof buf_, &EdgeReadTest::done, this, nullptr);
  }
  // Runs the loop until the read has finished or `limit` has passed.
  bool finishes(std::chrono::milliseconds limit = 2000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!outcome_ && std::chrono::steady_clock::now() < until) {
      io_.restart();
      io_.run_for(10ms);
    }
    return outcome_.has_value();
  }
  std::string landed() const { return std::string(buf_, outcome_ ? outcome_->n : 0); }
  // Lets the reactor take in whatever the socket reported so far, with no read waiting.
  void harvest() {
    // Without outstanding work the loop would return before asking epoll.
    auto guard = asio::make_work_guard(io_);
    io_.restart();
    io_.poll();
  }

  static void done(void* self, const error_code& ec, std::size_t n) {
    static_cast<EdgeReadTest*>(self)->outcome_ = Outcome{ec, n};
  }

  asio::io_context io_{1};
  tcp::socket ours_{io_};
  int peer_ = -1;
  EdgeRead read_;
  char buf_[512];
  std::optional<Outcome> outcome_;
};

// Catches the one way trusting short reads can go wrong: data and end of stream arriving
// together, so that the short read takes the only edge and the end is never reported. Each
// row orders the watch for the peer's close, the reactor's look at the socket and the read
// differently; every order must end with the data and then eof.
TEST_F(EdgeReadTest, EndOfStreamBehindDataIsNeverLost) {
  enum Watch { None, Later, FromAdoption };
  struct Order {
    const char* name;
    Watch watch;
    bool harvestBeforeWatch;
    bool harvestBeforeRead;
  };
  const Order orders[] = {
      {"unwatched", None, false, false},
      {"unwatched, reported first", None, true, true},
      {"watched", Later, false, false},
      {"watched, reported before the watch", Later, true, false},
      {"watched, reported before the read", Later, false, true},
      {"adopted", FromAdoption, false, false},
      {"adopted, reported before the read", FromAdoption, false, true},
  };
  for (const Order& order : orders) {
    SCOPED_TRACE(order.name);
    TearDown();
    ours_.close();
    open(order.watch == FromAdoption);
    ASSERT_TRUE(test::sendAll(peer_, "hello", 5));
    ::shutdown(peer_, SHUT_WR);
    std::this_thread::sleep_for(20ms);  // both have arrived before anything looks
    if (order.harvestBeforeWatch) harvest();
    if (order.watch == Later) edgeWatchPeerClose(ours_);
    EXPECT_EQ(edgePeerCloseWatched(ours_), order.watch != None);
    if (order.harvestBeforeRead) harvest();
    startRead();
    ASSERT_TRUE(finishes());
    ASSERT_FALSE(outcome_->ec) << outcome_->ec.message();
    EXPECT_EQ(landed(), "hello");
    startRead();
    ASSERT_TRUE(finishes()) << "the end of stream was lost";
    EXPECT_EQ(outcome_->ec, asio::error::eof);
  }
}

// Catches an end of stream announced while data is still unread: only a short read made
// after the reactor saw the peer's end may announce it. More data than one read takes, and
// urgent data (which stops a read early), must both be read to the last byte first.
TEST_F(EdgeReadTest, EndIsAnnouncedOnlyAfterTheLastByte) {
  struct Case {
    const char* name;
    std::string before;
    bool urgent;  // an urgent byte, which stays out of the stream, then `after`
    std::string after;
    bool announced;  // the later reads try the socket at once, which leaves it to them
  };
  const Case cases[] = {
      {"one short message", "hello", false, "", true},
      {"more than one read takes", test::randomBytes(sizeof buf_ + 100, 7), false, "", false},
      {"urgent byte in between", "ab", true, "de", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    ours_.close();
    open(true);
    startRead();
    harvest();  // the read waits, so the data and the end come to it through the reactor
    ASSERT_TRUE(test::sendAll(peer_, c.before.data(), c.before.size()));
    if (c.urgent) {
      ASSERT_EQ(::send(peer_, "!", 1, MSG_OOB), 1);
    }
    ASSERT_TRUE(test::sendAll(peer_, c.after.data(), c.after.size()));
    ::shutdown(peer_, SHUT_WR);
    std::this_thread::sleep_for(20ms);
    std::string got;
    bool announced = false;
    for (int reads = 0; reads < 10; ++reads) {
      ASSERT_TRUE(finishes());
      if (outcome_->ec == asio::error::eof) break;
      ASSERT_FALSE(outcome_->ec) << outcome_->ec.message();
      got += landed();
      if (read_.endFollows()) {
        announced = true;
        break;
      }
      startRead();
    }
    EXPECT_EQ(got, c.before + c.after);
    EXPECT_EQ(announced, c.announced);
  }
}

// Catches a read that waits for an edge that already came: after a short read that proved the
// socket drained, every later message must still wake the next read, also when it arrives
// between the reads.
TEST_F(EdgeReadTest, DataAfterADrainedReadWakesTheNextRead) {
  ASSERT_TRUE(edgePeerCloseWatched(ours_)) << "an adopted socket is watched from the start";
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    std::string message = "message " + std::to_string(round);
    if (round % 2 == 0) {
      startRead();
      harvest();  // the read is waiting when the data comes
      ASSERT_TRUE(test::sendAll(peer_, message.data(), message.size()));
    } else {
      ASSERT_TRUE(test::sendAll(peer_, message.data(), message.size()));
      std::this_thread::sleep_for(1ms);  // the data is there before the read starts
      startRead();
    }
    ASSERT_TRUE(finishes());
    ASSERT_FALSE(outcome_->ec) << outcome_->ec.message();
    EXPECT_EQ(landed(), message);
    EXPECT_TRUE(read_.drained()) << "a short read with the close watched proves the socket empty";
  }
}

// Catches a cancel that hits more than its read, or leaves the socket unusable.
TEST_F(EdgeReadTest, CancelEndsOnlyTheRead) {
  startRead();
  harvest();
  ASSERT_TRUE(read_.pending());
  read_.cancel();
  ASSERT_TRUE(finishes());
  EXPECT_EQ(outcome_->ec, asio::error::operation_aborted);
  EXPECT_FALSE(read_.pending());
  // The socket goes on working both ways.
  error_code ec;
  asio::write(ours_, asio::buffer("pong", 4), ec);
  ASSERT_FALSE(ec);
  char got[4];
  ASSERT_EQ(::recv(peer_, got, 4, MSG_WAITALL), 4);
  startRead();
  ASSERT_TRUE(test::sendAll(peer_, "ping", 4));
  ASSERT_TRUE(finishes());
  EXPECT_EQ(landed(), "ping");
}

// Catches a read that outlives its socket: closing ends it at once.
TEST_F(EdgeReadTest, CloseEndsAPendingRead) {
  startRead();
  harvest();
  ours_.close();
  ASSERT_TRUE(finishes());
  EXPECT_EQ(outcome_->ec, asio::error::operation_aborted);
  startRead();  // on the closed socket
  ASSERT_TRUE(finishes());
  EXPECT_EQ(outcome_->ec, asio::error::bad_descriptor);
}

// Catches an owner kept alive (a leak) or a handler run after the loop is gone.
TEST(EdgeRead, DestroyedLoopReleasesTheOwnerWithoutCallingBack) {
  int listener = test::listenTcp();
  ASSERT_GE(listener, 0);
  int peer = test::connectTcp(test::boundPort(listener));
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ::close(listener);
  ASSERT_GE(fd, 0);
  auto owner = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owner;
  int calls = 0;
  {
    // Declared first so that it outlives the loop, as a relay outlives its pending read.
    EdgeRead read;
    char buf[16];
    asio::io_context io;
    tcp::socket socket(io);
    error_code ec;
    edgeAdopt(socket, tcp::v4(), fd, ec);
    ASSERT_FALSE(ec);
    read.read(socket, buf, sizeof buf,
              [](void* c, const error_code&, std::size_t) { ++*static_cast<int*>(c); }, &calls,
              std::move(owner));
    io.poll();
    EXPECT_FALSE(watch.expired());
    // The socket closes first and its read is queued as aborted; the loop then goes without
    // running it.
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(calls, 0);
  ::close(peer);
}

// Catches a listener wait that misses a client after an accept found the queue empty, and an
// adopted socket that is not what Asio expects (non-blocking, closed with the socket).
TEST(EdgeRead, ListenerWaitWakesForTheNextClient) {
  asio::io_context io{1};
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  listener.native_non_blocking(true);
  ASSERT_LT(::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK), 0);
  ASSERT_EQ(errno, EAGAIN);
  edgeMarkDrained(listener);
  edgeWakeOneWaiter(listener);
  EdgeRead wait;
  int woken = 0;
  wait.waitReadable(listener, [](void* c, const error_code& ec, std::size_t) {
    if (!ec) ++*static_cast<int*>(c);
  }, &woken, nullptr);
  io.poll();
  EXPECT_EQ(woken, 0) << "nothing is waiting yet";
  int client = test::connectTcp(listener.local_endpoint().port());
  ASSERT_GE(client, 0);
  for (int i = 0; i < 200 && woken == 0; ++i) {
    io.restart();
    io.run_for(10ms);
  }
  EXPECT_EQ(woken, 1);
  int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  tcp::socket socket(io);
  error_code ec;
  edgeAdopt(socket, tcp::v4(), fd, ec);
  ASSERT_FALSE(ec);
  EXPECT_TRUE(socket.native_non_blocking());
  socket.close();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closing the socket closes the adopted descriptor";
  ::close(client);
}

}  // namespace
}  // namespace pf
