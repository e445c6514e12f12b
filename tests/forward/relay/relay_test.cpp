#include "forward/relay/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "forward/engine_fixture.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using test::kStartOk;
using test::kStopOk;

class RelayTest : public test::EngineTest {};

// Sends `message` and reads back exactly as many bytes; false on a short or failed read.
bool exchange(int fd, const std::string& message, std::string& answer) {
  if (!test::sendAll(fd, message.data(), message.size())) return false;
  answer.clear();
  while (answer.size() < message.size()) {
    char buf[65536];
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, message.size() - answer.size()), 0);
    if (n <= 0) return false;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Catches a lost wake-up or a mangled chunk at the edges of the small landing area and of the
// pooled buffer: request/answer exchanges wait for every answer, so a missed edge hangs the
// exchange until the socket time-out fails it.
TEST_F(RelayTest, ExchangesAroundTheLandingAreaAndBufferSizes) {
  test::TcpServer target(test::echo);
  auto port = test::freeTcpUdpPort();
  auto task = addTask("t1", port, {target.address()});
  ASSERT_EQ(start("t1"), kStartOk);
  const std::size_t landing = Relay::kLandingSize;
  const std::size_t buffer = static_cast<std::size_t>(Settings{}.tcpBuffer);
  std::int64_t total = 0;
  for (std::size_t size : {std::size_t(1), landing - 1, landing, landing + 1, 2 * landing,
                           buffer - 1, buffer, buffer + 1, 5 * buffer}) {
    SCOPED_TRACE(size);
    int fd = test::connectTcp(port);
    ASSERT_GE(fd, 0);
    for (int round = 0; round < 30; ++round) {
      std::string message = test::randomBytes(size, static_cast<unsigned>(size * 100 + round));
      std::string answer;
      ASSERT_TRUE(exchange(fd, message, answer)) << "round " << round;
      ASSERT_TRUE(answer == message) << "round " << round;
      total += static_cast<std::int64_t>(size);
    }
    test::closeSocket(fd);
  }
  EXPECT_TRUE(test::waitFor([&] { return task->traffic()->BytesRecv == total && task->traffic()->BytesSent == total; }))
      << task->traffic()->BytesRecv << " " << task->traffic()->BytesSent << " want " << total;
  EXPECT_TRUE(test::waitFor([&] { return task->traffic()->TCPConnections == 0; }));
}

// Catches wake-ups lost or crossed between relays that share a worker: many clients exchange
// small messages at once, each checking its own answers.
TEST_F(RelayTest, ConcurrentSmallExchangesStayApart) {
  test::TcpServer target(test::echo);
  auto port = test::freeTcpUdpPort();
  addTask("t1", port, {target.address()});
  ASSERT_EQ(start("t1"), kStartOk);
  constexpr int kClients = 16;
  constexpr int kRounds = 200;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      int fd = test::connectTcp(port);
      if (fd < 0) return;
      int ok = 0;
      for (int round = 0; round < kRounds; ++round) {
        std::string message =
            "client " + std::to_string(c) + " round " + std::to_string(round) + "\n";
        std::string answer;
        if (!exchange(fd, message, answer) || answer != message) break;
        ++ok;
      }
      test::closeSocket(fd);
      if (ok == kRounds) good.fetch_add(1);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients);
}

// Catches Nagle's algorithm left on towards the upstream. Each round the client sends two
// small pieces a moment apart and the target answers once it has both; the target then
// delays its acknowledgements (it answers quickly, which makes it interactive to the kernel),
// and the second piece, stuck behind an unacknowledged small one, would wait for the delayed
// acknowledgement (40 ms or more) in most rounds.
TEST_F(RelayTest, SmallWritesToTheUpstreamAreNotHeldBack) {
  test::TcpServer target([](int fd) {
    int one = 1;
    test::setOption(fd, IPPROTO_TCP, TCP_NODELAY, one);
    char buf[2];
    while (::recv(fd, buf, 1, MSG_WAITALL) == 1 && ::recv(fd, buf + 1, 1, MSG_WAITALL) == 1) {
      if (!test::sendAll(fd, buf, 2)) return;
    }
  });
  auto port = test::freeTcpUdpPort();
  addTask("t1", port, {target.address()});
  ASSERT_EQ(start("t1"), kStartOk);
  int fd = test::connectTcp(port);
  ASSERT_GE(fd, 0);
  int one = 1;
  test::setOption(fd, IPPROTO_TCP, TCP_NODELAY, one);
  constexpr int kRounds = 40;
  int slow = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::sendAll(fd, "a", 1));
    std::this_thread::sleep_for(2ms);  // the relay passes the first piece on alone
    ASSERT_TRUE(test::sendAll(fd, "b", 1));
    char answer[2];
    ASSERT_EQ(::recv(fd, answer, 2, MSG_WAITALL), 2) << "round " << round;
    ASSERT_EQ(std::string(answer, 2), "ab");
    if (std::chrono::steady_clock::now() - begin >= 35ms) ++slow;
  }
  test::closeSocket(fd);
  EXPECT_LT(slow, kRounds / 4) << slow << " of " << kRounds << " rounds waited for an acknowledgement";
}

// Catches a limiter that is not consulted on the relay: a task limited to 256 KiB/s starts with
// one second of credit, so 768 KiB cannot pass in much under two seconds, and must arrive whole.
TEST_F(RelayTest, RateLimitHoldsTheRelayBack) {
  constexpr std::int64_t kRate = 256 * 1024;
  std::string received;
  std::mutex receivedMu;
  test::TcpServer target([&](int fd) {
    std::string all = test::readToEnd(fd);
    std::lock_guard lock(receivedMu);
    received = std::move(all);
  });
  auto port = test::freeTcpUdpPort();
  auto task = addTask("t1", port, {target.address()}, 10000, kRate);
  ASSERT_EQ(start("t1"), kStartOk);
  std::string payload = test::randomBytes(3 * kRate, 1);
  int fd = test::connectTcp(port);
  ASSERT_GE(fd, 0);
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::sendAll(fd, payload.data(), payload.size()));
  ::shutdown(fd, SHUT_WR);
  ASSERT_TRUE(test::waitFor(
      [&] {
        std::lock_guard lock(receivedMu);
        return received.size() == payload.size();
      },
      20s));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 1500ms);
  std::lock_guard lock(receivedMu);
  EXPECT_TRUE(received == payload);
  test::closeSocket(fd);
}

// Catches a bulk flow that escapes the limiter's pace once it turns to splice: charged a whole
// pipe at a time, a 1 MB upload stalled for seconds and then arrived in one burst. Sampled at
// the target every 250 ms, the upload must keep moving after the bucket's first second, and
// the whole must take about as long as the rate asks.
TEST_F(RelayTest, RateLimitKeepsABulkUploadSteady) {
  constexpr std::int64_t kRate = 200000;
  constexpr std::size_t kSize = 1000000;
  Settings s;
  s.rateLimit = kRate;
  s.enableHealthCheck = false;
  build(s);
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::size_t>> samples;
  std::atomic<std::size_t> total{0};
  test::TcpServer target([&](int fd) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
  });
  auto port = test::freeTcpUdpPort();
  addTask("t1", port, {target.address()});
  ASSERT_EQ(start("t1"), kStartOk);
  std::string payload = test::randomBytes(kSize, 7);
  int fd = test::connectTcp(port);
  ASSERT_GE(fd, 0);
  const auto begin = std::chrono::steady_clock::now();
  std::thread sender([&] {
    test::sendAll(fd, payload.data(), payload.size());
    ::shutdown(fd, SHUT_WR);
  });
  // At most 15 s: the upload needs about four.
  for (int i = 0; i < 60 && total < kSize; ++i) {
    std::this_thread::sleep_for(250ms);
    samples.emplace_back(std::chrono::steady_clock::now(), total.load());
  }
  sender.join();
  test::closeSocket(fd);
  ASSERT_EQ(total.load(), kSize);
  const auto elapsed = samples.back().first - begin;
  // One second's worth passes at once; the other 800,000 bytes need four seconds.
  EXPECT_GE(elapsed, 3500ms);
  EXPECT_LE(elapsed, 6s);
  auto lastGrowth = begin;
  std::size_t last = 0;
  for (const auto& [at, bytes] : samples) {
    if (bytes == last) continue;
    if (last >= static_cast<std::size_t>(kRate)) {
      EXPECT_LE(at - lastGrowth, 500ms + 50ms) << "no progress before " << bytes << " bytes";
    }
    last = bytes;
    lastGrowth = at;
  }
}

// Catches a stop that waits for the limiter: a relay held back for minutes must still close at
// once.
TEST_F(RelayTest, StopEndsARelayWaitingOnTheLimiter) {
  test::TcpServer target([](int fd) { test::readToEnd(fd); });
  auto port = test::freeTcpUdpPort();
  auto task = addTask("t1", port, {target.address()}, 10000, 1024);
  ASSERT_EQ(start("t1"), kStartOk);
  int fd = test::connectTcp(port);
  ASSERT_GE(fd, 0);
  std::string payload(100 * 1024, 'x');
  ASSERT_TRUE(test::sendAll(fd, payload.data(), payload.size()));
  ASSERT_TRUE(test::waitFor([&] { return task->traffic()->BytesRecv > 0; }));
  EXPECT_EQ(stop("t1"), kStopOk);
  EXPECT_TRUE(test::sawClose(fd));
  EXPECT_TRUE(
      test::waitFor([&] { return task->traffic()->TCPConnections == 0 && manager_->runs().globalConns() == 0; }));
  EXPECT_LT(task->traffic()->BytesRecv, static_cast<std::int64_t>(payload.size()));
  test::closeSocket(fd);
}

}  // namespace
}  // namespace pf
