#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <time.h>

#include <thread>
#include <vector>

#include "forward/engine_fixture.h"
#include "forward/peer_endings.h"
#include "forward/task_runtime.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using test::kStartOk;
using test::kStopOk;

using test::closeWithReset;
using test::closeWithResetWorks;
using test::Ending;
using test::readUntilEnd;
using test::Received;
using test::writeUntilStalled;

class RelayFaultsTest : public test::EngineTest {};

// A client that writes without reading to an echoing target, then resets: the gateway is
// blocked writing both ways, and the reset must still end the relay and free its slot, or a
// task with a connection limit soon refuses everyone.
TEST_F(RelayFaultsTest, AbortingClientsFreeTheirRelays) {
  test::TcpServer target(test::echo);
  auto port = test::freeTcpUdpPort();
  auto task = addTask("t1", port, {target.address()}, 5);
  ASSERT_EQ(start("t1"), kStartOk);
  std::vector<std::thread> clients;
  for (int i = 0; i < 5; ++i) {
    clients.emplace_back([port] {
      int fd = test::connectTcp(port);
      if (fd < 0) return;
      EXPECT_GT(writeUntilStalled(fd), 0u);
      closeWithReset(fd);
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_TRUE(test::waitFor([&] { return task->traffic()->TCPConnections == 0 && task->currentRun()->relayCount() == 0; }, 5s))
      << task->traffic()->TCPConnections << " relays still open";
  EXPECT_EQ(manager_->runs().globalConns(), 0);

  int fd = test::connectTcp(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test::sendAll(fd, "ping", 4));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(test::readToEnd(fd), "ping") << "the task refuses clients after the aborts";
  test::closeSocket(fd);
}

// A target that resets in the middle of its answer while the client waits quietly: the client
// learns at once, by a reset of its own connection, that the answer is incomplete; also when the
// reset comes right behind the bytes, where a clean end would pass for a complete answer. The
// target answers a request, so that the relay is running by then: a reset before the gateway has
// seen its connect complete counts as a failed dial instead.
TEST_F(RelayFaultsTest, TargetResetReachesAnIdleClientAtOnce) {
  int listener = test::listenTcp();
  const std::uint16_t targetPort = test::boundPort(listener);
  test::setTimeouts(listener, 5000);
  // Where a close with SO_LINGER 0 may end cleanly (Wine), the target's reset right behind its
  // bytes can too.
  std::vector<std::chrono::milliseconds> pauses{100ms};
  if (closeWithResetWorks()) pauses.push_back(0ms);
  std::thread target([listener, &pauses] {
    for (auto pause : pauses) {
      int fd = test::acceptSocket(listener);
      if (fd < 0) return;
      test::setTimeouts(fd, 5000);
      char request[8];
      if (::recv(fd, request, sizeof request, 0) <= 0) {
        test::closeSocket(fd);
        continue;
      }
      const std::string part(1000, 'p');
      test::sendAll(fd, part.data(), part.size());
      std::this_thread::sleep_for(pause);
      closeWithReset(fd);
    }
  });
  auto port = test::freeTcpUdpPort();
  auto task = addTask("t1", port, {"127.0.0.1:" + std::to_string(targetPort)});
  ASSERT_EQ(start("t1"), kStartOk);
  for (auto pause : pauses) {
    SCOPED_TRACE(pause.count());
    int fd = test::connectTcp(port, false, 3000);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::sendAll(fd, "GET", 3));
    const auto begin = std::chrono::steady_clock::now();
    Received got = readUntilEnd(fd);
    EXPECT_EQ(got.ending, Ending::Reset);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_LE(got.data.size(), 1000u);
    EXPECT_TRUE(test::waitFor([&] { return task->traffic()->TCPConnections == 0; }, 2s));
    test::closeSocket(fd);
  }
  target.join();
  test::closeSocket(listener);
}

// A stop cuts relays off mid-answer: their clients must see an error, never a clean end
// that looks like a complete answer.
TEST_F(RelayFaultsTest, StopResetsClientsMidAnswer) {
  if (!closeWithResetWorks()) GTEST_SKIP() << "this system closes cleanly what SO_LINGER 0 should reset";
  test::TcpServer target([](int fd) {
    const std::string part(512, 'a');
    test::sendAll(fd, part.data(), part.size());
    test::readToEnd(fd);
  });
  auto port = test::freeTcpUdpPort();
  auto task = addTask("t1", port, {target.address()});
  ASSERT_EQ(start("t1"), kStartOk);
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) {
    int fd = test::connectTcp(port, false, 3000);
    ASSERT_GE(fd, 0);
    std::string first;
    char buf[512];
    while (first.size() < 512) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      first.append(buf, static_cast<std::size_t>(n));
    }
    clients.push_back(fd);
  }
  EXPECT_EQ(stop("t1"), kStopOk);
  for (int fd : clients) {
    EXPECT_EQ(readUntilEnd(fd).ending, Ending::Reset);
    test::closeSocket(fd);
  }
  EXPECT_TRUE(test::waitFor([&] { return task->traffic()->TCPConnections == 0; }));
}

// A client whose upstream is still being dialled when the task stops is cut off the same way.
TEST_F(RelayFaultsTest, StopResetsClientsStillWaitingForTheirTarget) {
  Settings s;
  s.tcpDialTimeout = 2s;
  build(s);
  // A target whose accept queue is full: further connection attempts get no answer.
  int slow = test::listenWithoutBacklog();
  ASSERT_GE(slow, 0);
  const std::uint16_t slowPort = test::boundPort(slow);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    test::setNonBlocking(f, true);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(slowPort);
    ::connect(f, reinterpret_cast<sockaddr*>(&to), sizeof to);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(100ms);

  auto port = test::freeTcpUdpPort();
  auto task = addTask("t1", port, {"127.0.0.1:" + std::to_string(slowPort)});
  ASSERT_EQ(start("t1"), kStartOk);
  int fd = test::connectTcp(port, false, 3000);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test::waitFor([&] { return task->traffic()->TCPConnections == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stop("t1"), kStopOk);
  EXPECT_EQ(readUntilEnd(fd).ending, Ending::Reset);
  EXPECT_TRUE(test::waitFor([&] { return task->traffic()->TCPConnections == 0; }, 5s));
  test::closeSocket(fd);
  for (int f : fillers) test::closeSocket(f);
  test::closeSocket(slow);
}

// The target's own clean close is a normal end: the client gets every byte and a clean close,
// not a reset. The read time-out is not: it cuts off an answer the target never ended, and the
// client gets every byte sent so far, then a reset, so that it cannot take them for all of it.
class NormalEndsTest : public RelayFaultsTest {
 protected:
  void expectEnd(bool targetCloses, Ending ending) {
    test::TcpServer target([targetCloses](int fd) {
      const std::string answer(3000, 'z');
      test::sendAll(fd, answer.data(), answer.size());
      if (targetCloses) ::shutdown(fd, SHUT_WR);
      test::readToEnd(fd);
    });
    auto port = test::freeTcpUdpPort();
    auto task = addTask("t1", port, {target.address()});
    ASSERT_EQ(start("t1"), kStartOk);
    int fd = test::connectTcp(port, false, 3000);
    ASSERT_GE(fd, 0);
    // Otherwise the client finishes sending, so both directions fall silent and time out.
    if (!targetCloses) ::shutdown(fd, SHUT_WR);
    Received got = readUntilEnd(fd);
    EXPECT_EQ(got.data, std::string(3000, 'z'));
    EXPECT_EQ(got.ending, ending);
    test::closeSocket(fd);
    EXPECT_EQ(stop("t1"), kStopOk);
  }
};

TEST_F(NormalEndsTest, TargetCloseEndsTheClientCleanly) { expectEnd(true, Ending::CleanClose); }

TEST_F(NormalEndsTest, ReadTimeoutCutsAnUnendedAnswerWithAReset) {
  if (!closeWithResetWorks()) GTEST_SKIP() << "a close with SO_LINGER 0 does not reset here";
  Settings s;
  s.tcpReadTimeout = 300ms;
  build(s);
  expectEnd(false, Ending::Reset);
}

// Catches a read time-out that counts each direction's silence on its own: a client that
// uploads slowly for longer than the time-out, then half-closes, lost the answer the target
// sends once the upload is complete, and saw a clean end instead.
TEST_F(RelayFaultsTest, ReadTimeoutSparesARelayWhileItsUploadMoves) {
  Settings s;
  s.tcpReadTimeout = 600ms;
  build(s);
  test::TcpServer target([](int fd) {
    const std::string upload = test::readToEnd(fd);
    const std::string answer = "got " + std::to_string(upload.size());
    test::sendAll(fd, answer.data(), answer.size());
    ::shutdown(fd, SHUT_WR);
  });
  auto port = test::freeTcpUdpPort();
  addTask("t1", port, {target.address()});
  ASSERT_EQ(start("t1"), kStartOk);
  int fd = test::connectTcp(port, false, 3000);
  ASSERT_GE(fd, 0);
  const std::string chunk(1000, 'u');
  // 1.5 s of upload at a chunk every 100 ms: over twice the time-out with no answer moving.
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(test::sendAll(fd, chunk.data(), chunk.size())) << "chunk " << i;
    std::this_thread::sleep_for(100ms);
  }
  ::shutdown(fd, SHUT_WR);
  Received got = readUntilEnd(fd);
  EXPECT_EQ(got.data, "got 15000");
  EXPECT_EQ(got.ending, Ending::CleanClose);
  test::closeSocket(fd);
}

// Windows has no per-process descriptor limit to run the gateway out of.
#ifndef _WIN32
double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Out of descriptors, the accept loop must wait rather than spin on a queue it cannot take
// from, and must serve the waiting clients once descriptors are free again.
TEST_F(RelayFaultsTest, AcceptOutOfDescriptorsWaitsAndRecovers) {
  if (test::kSanitizerNeedsDescriptors) GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
  test::TcpServer target(test::echo);
  auto port = test::freeTcpUdpPort();
  addTask("t1", port, {target.address()});
  ASSERT_EQ(start("t1"), kStartOk);
  // The clients' sockets exist before the descriptors run out; connecting needs no new one.
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    test::setTimeouts(fd, 5000);
    clients.push_back(fd);
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 5000; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  ASSERT_LT(fillers.size(), 5000u) << "the descriptor limit was not reached";

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : clients) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const double cpuBefore = processCpuSeconds();
  std::this_thread::sleep_for(1s);
  const double cpuUsed = processCpuSeconds() - cpuBefore;

  for (int fd : fillers) test::closeSocket(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_LT(cpuUsed, 0.3) << "the accept loop spins while out of descriptors";
  for (int fd : clients) {
    ASSERT_TRUE(test::sendAll(fd, "ping", 4));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(test::readToEnd(fd), "ping");
    test::closeSocket(fd);
  }
}
#endif  // _WIN32

}  // namespace
}  // namespace pf
