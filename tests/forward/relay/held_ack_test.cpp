// A dialled upstream holds back the handshake's last acknowledgement for the client's first
// bytes; a client that waits for the server to speak first must not wait for that hold.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "forward/engine_fixture.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using test::kStartOk;

struct Speaker {
  const char* name;
  bool clientFirst;
};

// Who opens the exchange: the client (a request, as HTTP does) or the target (a greeting, as
// SMTP, FTP or a database does).
constexpr Speaker kSpeakers[] = {{"client_first", true}, {"server_first", false}};

constexpr char kGreeting[] = "220 ready\r\n";

// Reads exactly `n` bytes, or fewer at the end of stream, an error or the socket's time-out.
std::string readExactly(int fd, std::size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// Greets first, or answers the client's line with the line behind "ok ".
void serve(int fd, bool greetFirst) {
  if (greetFirst && !test::sendAll(fd, kGreeting, sizeof kGreeting - 1)) return;
  const std::string line = readExactly(fd, 6);
  const std::string answer = "ok " + line;
  test::sendAll(fd, answer.data(), answer.size());
}

class HeldAckTest : public test::EngineTest,
                    public ::testing::WithParamInterface<std::tuple<EventLoop::RingUse, Speaker>> {
 public:
  HeldAckTest() : EngineTest(std::get<0>(GetParam())) {}
};

// Catches a target that speaks first seeing its connection only once the kernel gives up holding
// the acknowledgement (200 ms), and bytes of the first exchange lost or reordered by the first
// read of the client that the hold makes at once, on the ring and on epoll alone.
TEST_P(HeldAckTest, FirstExchangeIsPromptAndByteExact) {
  const Speaker speaker = std::get<1>(GetParam());
  test::TcpServer target([greet = !speaker.clientFirst](int fd) { serve(fd, greet); });
  auto port = test::freeTcpUdpPort();
  addTask("t1", port, {target.address()});
  ASSERT_EQ(start("t1"), kStartOk);
  constexpr int kRounds = 5;
  std::vector<double> firstAnswerMillis;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    const std::string line = fmt::format("line{}\n", i);
    const auto began = std::chrono::steady_clock::now();
    int fd = test::connectTcp(port);
    ASSERT_GE(fd, 0);
    std::string expected = "ok " + line;
    if (speaker.clientFirst) {
      ASSERT_TRUE(test::sendAll(fd, line.data(), line.size()));
    } else {
      EXPECT_EQ(readExactly(fd, sizeof kGreeting - 1), kGreeting);
    }
    firstAnswerMillis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    if (!speaker.clientFirst) {
      ASSERT_TRUE(test::sendAll(fd, line.data(), line.size()));
    }
    EXPECT_EQ(readExactly(fd, expected.size()), expected);
    test::closeSocket(fd);
  }
  // The median of several rounds: one slow turn of a busy machine is no fault; the hold delays
  // every round.
  std::sort(firstAnswerMillis.begin(), firstAnswerMillis.end());
  if (!speaker.clientFirst) {
    EXPECT_LT(firstAnswerMillis[kRounds / 2], 120.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    LoopsAndSpeakers, HeldAckTest,
    ::testing::Combine(::testing::Values(EventLoop::RingUse::IfAvailable, EventLoop::RingUse::Never),
                       ::testing::ValuesIn(kSpeakers)),
    [](const auto& info) {
      const bool ring = std::get<0>(info.param) == EventLoop::RingUse::IfAvailable;
      return fmt::format("{}_{}", ring ? "ring" : "epoll", std::get<1>(info.param).name);
    });

}  // namespace
}  // namespace pf
