// How a task's clients are spread over the loops that accept them (Linux).
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "forward/engine_fixture.h"
#include "forward/tcp/loop_choice.h"

namespace pf {
namespace {

using test::kStartOk;

class LoopChoiceTest : public test::EngineTest, public ::testing::WithParamInterface<EventLoop::RingUse> {
 public:
  LoopChoiceTest() : EngineTest(GetParam()) {}

 protected:
  // Sockets each loop holds beyond `before`.
  std::vector<long> heldSince(const std::vector<long>& before) {
    std::vector<long> held;
    for (std::size_t i = 0; i < workers_.size(); ++i)
      held.push_back(static_cast<long>(workers_.loopAt(i).registered()) - before[i]);
    return held;
  }
};

// Catches a burst of long-lived clients (a keep-alive pool opening at once) all landing on the
// loop that woke first, leaving the other core idle for the clients' whole lives, and clients
// lost or mixed up on their way from the accepting loop to another.
TEST_P(LoopChoiceTest, ABurstOfClientsIsSpreadOverBothLoopsAndEachIsServed) {
  ASSERT_EQ(workers_.size(), 2u);
  std::vector<long> before;
  for (std::size_t i = 0; i < workers_.size(); ++i)
    before.push_back(static_cast<long>(workers_.loopAt(i).registered()));
  test::TcpServer target(test::echo);
  auto port = test::freeTcpUdpPort();
  auto task = addTask("t1", port, {target.address()});
  ASSERT_EQ(start("t1"), kStartOk);
  constexpr int kClients = 60;
  std::vector<int> fds = test::connectBurst(port, kClients);
  ASSERT_EQ(fds.size(), static_cast<std::size_t>(kClients));
  // Every client's own answer: an exchange also proves its relay (two sockets) stands.
  for (int i = 0; i < kClients; ++i) {
    const std::string message = "client " + std::to_string(i) + "\n";
    ASSERT_EQ(test::echoOnce(fds[i], message), message);
  }
  const std::vector<long> held = heldSince(before);
  // Two sockets per relay, beside the task's listeners.
  EXPECT_GE(held[0] + held[1], 2 * kClients);
  const long apart = held[0] > held[1] ? held[0] - held[1] : held[1] - held[0];
  EXPECT_LE(apart, static_cast<long>(LoopChoice::kSlack) + 2) << held[0] << " and " << held[1];
  for (int fd : fds) test::closeSocket(fd);
  EXPECT_TRUE(test::waitFor([&] { return task->traffic()->TCPConnections == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Loops, LoopChoiceTest,
                         ::testing::Values(EventLoop::RingUse::IfAvailable, EventLoop::RingUse::Never),
                         [](const auto& info) {
                           return std::string(info.param == EventLoop::RingUse::IfAvailable ? "ring" : "epoll");
                         });

}  // namespace
}  // namespace pf
