#include "forward/upstream/conn_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "forward/socket_moves.h"
#include "forward/loop/workers.h"
#include "socket_compat.h"
#include "test_support.h"

namespace pf {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr Duration kDialTimeout = 5s;
constexpr int kWaitMs = 5000;

bool waitReadable(int fd, int timeoutMs = kWaitMs) {
  return test::waitReadable(fd, timeoutMs) > 0;
}

unsigned short localPort(const tcp::socket& socket) { return socket.local_endpoint().port(); }
unsigned short remotePort(const tcp::socket& socket) { return socket.remote_endpoint().port(); }

// Whether the peer's side of `socket` has ended (end of stream or reset) within the wait limit.
bool seesEnd(tcp::socket& socket) {
  if (!waitReadable(socket.native_handle())) return false;
  char byte = 0;
  boost::system::error_code ec;
  socket.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// Reads exactly `count` bytes, or fewer when the wait limit passes.
std::string readExactly(tcp::socket& socket, std::size_t count) {
  std::string data;
  for (int round = 0; round < 100 && data.size() < count; ++round) {
    if (!waitReadable(socket.native_handle())) break;
    char chunk[64];
    boost::system::error_code ec;
    std::size_t n =
        socket.read_some(asio::buffer(chunk, std::min(sizeof(chunk), count - data.size())), ec);
    if (ec) break;
    data.append(chunk, n);
  }
  return data;
}

// A target on 127.0.0.1 whose connections the test accepts and drives by hand.
class Target {
 public:
  Target() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::optional<tcp::socket> accept() {
    if (!waitReadable(acceptor_.native_handle())) return std::nullopt;
    return acceptor_.accept();
  }
  bool hasPendingConnection() { return waitReadable(acceptor_.native_handle(), 0); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

TcpDial getFrom(ConnPool& pool, asio::io_context& io) {
  auto result = asio::co_spawn(io, pool.Get(io.get_executor()), asio::use_future);
  io.restart();
  io.run_for(10s);
  if (result.wait_for(0s) != std::future_status::ready) return TcpDial{std::nullopt, "no answer"};
  return result.get();
}

// A dialled connection together with the target's end of it.
struct Link {
  tcp::socket client;
  tcp::socket server;
};

std::optional<Link> openLink(ConnPool& pool, asio::io_context& io, Target& target) {
  auto dial = getFrom(pool, io);
  if (!dial) {
    ADD_FAILURE() << dial.error.value_or("");
    return std::nullopt;
  }
  auto server = target.accept();
  if (!server) {
    ADD_FAILURE() << "target accepted nothing";
    return std::nullopt;
  }
  return Link{std::move(*dial.socket), std::move(*server)};
}

// Open descriptors (handles, on Windows) of this process.
std::size_t countOpenDescriptors() {
#ifdef _WIN32
  DWORD handles = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &handles);
  return handles;
#endif
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Catches a fresh pool that hands out nothing or does not count its first dial.
TEST(ConnPoolTest, FirstGetDialsTheTarget) {
  Target target;
  asio::io_context io;
  ConnPool pool(target.address(), 5, kDialTimeout);
  EXPECT_EQ(pool.stats().active, 0);

  auto link = openLink(pool, io, target);
  ASSERT_TRUE(link);
  EXPECT_EQ(remotePort(link->server), localPort(link->client));
  EXPECT_EQ(pool.stats().idle, 0);
  EXPECT_EQ(pool.stats().active, 1);
  EXPECT_EQ(pool.targetAddr(), target.address());
}

// Catches a live handed-back connection that is not reused, or counts that drift.
TEST(ConnPoolTest, LiveConnectionHandedBackIsReused) {
  if (!test::socketsCanChangeLoops()) GTEST_SKIP() << test::kNoLoopChange;
  Target target;
  asio::io_context io;
  ConnPool pool(target.address(), 5, kDialTimeout);
  auto link = openLink(pool, io, target);
  ASSERT_TRUE(link);
  auto port = localPort(link->client);

  pool.Put(std::move(link->client));
  EXPECT_EQ(pool.stats().idle, 1);
  EXPECT_EQ(pool.stats().active, 0);

  auto again = getFrom(pool, io);
  ASSERT_TRUE(again) << again.error.value_or("");
  EXPECT_EQ(localPort(*again.socket), port);
  EXPECT_EQ(pool.stats().idle, 0);
  EXPECT_EQ(pool.stats().active, 1);
  EXPECT_FALSE(target.hasPendingConnection());

  // The adopted descriptor must still carry traffic both ways.
  asio::write(*again.socket, asio::buffer(std::string("ping")));
  EXPECT_EQ(readExactly(link->server, 4), "ping");
  asio::write(link->server, asio::buffer(std::string("pong")));
  EXPECT_EQ(readExactly(*again.socket, 4), "pong");
}

// Catches queueing a connection whose target has already hung up.
TEST(ConnPoolTest, ConnectionClosedByTargetIsNotQueued) {
  Target target;
  asio::io_context io;
  ConnPool pool(target.address(), 5, kDialTimeout);
  auto link = openLink(pool, io, target);
  ASSERT_TRUE(link);

  link->server.close();
  ASSERT_TRUE(waitReadable(link->client.native_handle()));
  pool.Put(std::move(link->client));
  EXPECT_EQ(pool.stats().idle, 0);
  EXPECT_EQ(pool.stats().active, 0);
}

// Catches a probe that misjudges a connection's state or eats any of the bytes waiting.
TEST(ConnPoolTest, ProbeJudgesConnectionsWithoutWaiting) {
  enum class Peer { kSilent, kSentBytes, kClosed, kReset };
  struct Case {
    const char* name;
    Peer peer;
    bool alive;
  };
  const Case cases[] = {
      {"silent peer", Peer::kSilent, true},
      {"bytes waiting", Peer::kSentBytes, true},
      {"peer closed", Peer::kClosed, false},
      {"peer reset", Peer::kReset, false},
  };
  Target target;
  asio::io_context io;
  ConnPool pool(target.address(), 5, kDialTimeout);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = openLink(pool, io, target);
    ASSERT_TRUE(link);
    if (c.peer == Peer::kSentBytes) asio::write(link->server, asio::buffer(std::string("xyz")));
    if (c.peer == Peer::kReset) link->server.set_option(asio::socket_base::linger(true, 0));
    if (c.peer == Peer::kClosed || c.peer == Peer::kReset) link->server.close();
    if (c.peer != Peer::kSilent) {
      ASSERT_TRUE(waitReadable(link->client.native_handle()));
    }

    EXPECT_EQ(ConnPool::isConnAlive(link->client.native_handle()), c.alive);
    if (c.peer == Peer::kSentBytes) {
      EXPECT_EQ(readExactly(link->client, 3), "xyz");
    }
  }
  EXPECT_FALSE(ConnPool::isConnAlive(-1));
}

// Catches a queue that ignores its capacity or the default for sizes below 1.
TEST(ConnPoolTest, QueueHoldsAtMostItsCapacity) {
  if (!test::socketsCanChangeLoops()) GTEST_SKIP() << test::kNoLoopChange;
  struct Case {
    std::int64_t requested;
    std::int64_t capacity;
  };
  const Case cases[] = {{2, 2}, {0, 10}, {-4, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE("requested size " + std::to_string(c.requested));
    Target target;
    asio::io_context io;
    ConnPool pool(target.address(), c.requested, kDialTimeout);
    EXPECT_EQ(pool.poolSize(), c.capacity);

    std::vector<Link> links;
    for (std::int64_t i = 0; i <= c.capacity; ++i) {
      auto link = openLink(pool, io, target);
      ASSERT_TRUE(link);
      links.push_back(std::move(*link));
    }
    EXPECT_EQ(pool.stats().active, c.capacity + 1);
    for (auto& link : links) pool.Put(std::move(link.client));

    EXPECT_EQ(pool.stats().idle, c.capacity);
    EXPECT_EQ(pool.stats().active, 0);
    EXPECT_TRUE(seesEnd(links.back().server));
    EXPECT_FALSE(waitReadable(links.front().server.native_handle(), 0));
  }
}

// Catches Close leaving descriptors open or Get still handing out connections.
TEST(ConnPoolTest, CloseEmptiesTheQueueAndRefusesGets) {
  if (!test::socketsCanChangeLoops()) GTEST_SKIP() << test::kNoLoopChange;
  Target target;
  asio::io_context io;
  ConnPool pool(target.address(), 5, kDialTimeout);
  auto first = openLink(pool, io, target);
  auto second = openLink(pool, io, target);
  auto inUse = openLink(pool, io, target);
  ASSERT_TRUE(first && second && inUse);
  pool.Put(std::move(first->client));
  pool.Put(std::move(second->client));
  ASSERT_EQ(pool.stats().idle, 2);

  pool.Close();
  EXPECT_EQ(pool.stats().idle, 0);
  EXPECT_TRUE(seesEnd(first->server));
  EXPECT_TRUE(seesEnd(second->server));

  auto refused = getFrom(pool, io);
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.error, "connection pool is closed");
  EXPECT_FALSE(target.hasPendingConnection());

  pool.Close();
  pool.Put(std::move(inUse->client));
  EXPECT_TRUE(seesEnd(inUse->server));
  EXPECT_EQ(pool.stats().idle, 0);
  EXPECT_EQ(pool.stats().active, 0);
}

// Catches a probe that swallows bytes sent to an idle connection: on hand-back and on reuse
// the probe looks, and the next user reads everything the target sent.
TEST(ConnPoolTest, DataSentToIdleConnectionReachesTheNextUser) {
  if (!test::socketsCanChangeLoops()) GTEST_SKIP() << test::kNoLoopChange;
  Target target;
  asio::io_context io;
  ConnPool pool(target.address(), 5, kDialTimeout);
  auto link = openLink(pool, io, target);
  ASSERT_TRUE(link);
  auto port = localPort(link->client);
  const int pooled = static_cast<int>(link->client.native_handle());
  pool.Put(std::move(link->client));
  ASSERT_EQ(pool.stats().idle, 1);

  asio::write(link->server, asio::buffer(std::string("abcdef")));
  // The bytes wait in the pooled connection's receive queue.
  ASSERT_TRUE(test::waitFor([&] { return test::pendingBytes(pooled) == 6; }));

  auto again = getFrom(pool, io);
  ASSERT_TRUE(again) << again.error.value_or("");
  EXPECT_EQ(localPort(*again.socket), port);
  EXPECT_EQ(readExactly(*again.socket, 6), "abcdef");
}

// Catches a dial failure reported with the wrong text or counted as active.
TEST(ConnPoolTest, GetWithTargetDownReturnsDialError) {
  std::string address;
  {
    Target gone;
    address = gone.address();
  }
  asio::io_context io;
  ConnPool pool(address, 5, kDialTimeout);
  auto dial = getFrom(pool, io);
  EXPECT_FALSE(dial);
  EXPECT_TRUE(dial.error && dial.error->starts_with("dial tcp " + address + ": ")) << dial.error.value_or("");
  EXPECT_EQ(pool.stats().active, 0);
  EXPECT_EQ(pool.stats().idle, 0);
}

// A target that accepts in the background and hangs up on every third connection.
class BusyTarget {
 public:
  BusyTarget() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BusyTarget() {
    io_.stop();
    thread_.join();
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (int accepted = 0;; ++accepted) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      if (accepted % 3 != 2) held_.push_back(std::move(socket));
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> held_;
  std::thread thread_;
};

// Catches descriptors leaked or counts broken when Get, Put and Close race on several loops.
TEST(ConnPoolTest, ConcurrentUseLeaksNoDescriptor) {
  if (!test::socketsCanChangeLoops()) GTEST_SKIP() << test::kNoLoopChange;
  const std::size_t before = countOpenDescriptors();
  {
    BusyTarget target;
    Workers workers(2);
    ConnPool pool(target.address(), 3, kDialTimeout);
    constexpr int kThreads = 4;
    constexpr int kRounds = 60;
    std::atomic<int> gets{0};
    std::atomic<int> stuck{0};
    std::vector<std::thread> users;
    for (int t = 0; t < kThreads; ++t) {
      users.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          // Holding two at once lets idle connections pile up for Close to find.
          std::vector<tcp::socket> held;
          for (int k = 0; k < 2; ++k) {
            auto& io = workers.at(static_cast<std::size_t>(t + k) % workers.size());
            auto pending = asio::co_spawn(io, pool.Get(io.get_executor()), asio::use_future);
            if (pending.wait_for(10s) != std::future_status::ready) {
              ++stuck;
              return;
            }
            auto dial = pending.get();
            ++gets;
            if (dial) held.push_back(std::move(*dial.socket));
          }
          for (auto& socket : held) pool.Put(std::move(socket));
        }
      });
    }
    std::thread closer([&] {
      test::waitFor([&] { return gets.load() >= kThreads * kRounds; }, 20s);
      pool.Close();
    });
    for (auto& user : users) user.join();
    closer.join();

    EXPECT_EQ(stuck.load(), 0);
    EXPECT_EQ(gets.load(), 2 * kThreads * kRounds);
    EXPECT_EQ(pool.stats().idle, 0);
    EXPECT_EQ(pool.stats().active, 0);
  }
  EXPECT_EQ(countOpenDescriptors(), before);
}

}  // namespace
}  // namespace pf
