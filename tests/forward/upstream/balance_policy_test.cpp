#include "forward/upstream/balance_policy.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "forward/loopback.h"
#include "forward/upstream/dial_carriers.h"
#include "forward/upstream/target_loads.h"
#include "forward/upstream/target_rotation.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

// Every case runs on every carrier of the dial: Asio and the own loop, TCP and UDP.
class Balancing : public ::testing::TestWithParam<std::string> {
 protected:
  Balancing() {
    policy.timeout = 1s;
    policy.balance = &balance;
    policy.loads = loads.get();
  }
  std::uint16_t dial(const ip::address& client = ip::make_address("127.0.0.2")) {
    auto d = *carrier->rotate(task, targets, policy, std::nullopt, client);
    EXPECT_TRUE(d) << d.error.value_or("");
    return d.peerPort;
  }
  std::uint16_t port(std::size_t i) const { return servers[i]->port(); }

  std::unique_ptr<test::DialCarrier> carrier = test::makeCarrier(GetParam());
  std::vector<std::unique_ptr<test::TcpServer>> servers = [] {
    std::vector<std::unique_ptr<test::TcpServer>> made;
    for (int i = 0; i < 3; ++i) made.push_back(std::make_unique<test::TcpServer>([](int fd) { test::readToEnd(fd); }));
    return made;
  }();
  std::vector<std::string> targets{servers[0]->address(), servers[1]->address(), servers[2]->address()};
  TaskTraffic task;
  TaskBalance balance;
  std::shared_ptr<TargetLoads> loads = std::make_shared<TargetLoads>(3);
  RotationPolicy policy;
};

// Catches failover that spreads like rotation, skips no marked target, or never comes back to
// the first once its mark is cleared or has expired.
TEST_P(Balancing, FailoverTakesTheFirstHealthyAndFailsBack) {
  balance.set(Balance::Failover);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(dial(), port(0));
  task.targetHealth.set(targets[0], false);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dial(), port(1));
  task.targetHealth.set(targets[1], false);
  EXPECT_EQ(dial(), port(2));
  // A probe finds the first up again.
  task.targetHealth.set(targets[0], true);
  EXPECT_EQ(dial(), port(0));
  // Without a checker a down mark only lasts its lifetime.
  policy.markLifetime = 300ms;
  task.targetHealth.set(targets[0], false);
  EXPECT_EQ(dial(), port(2));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(dial(), port(0));
}

// Catches a source hash that moves a client between dials, sends every client to one target, or
// moves clients of targets that stayed up when another one goes down.
TEST_P(Balancing, SourceHashKeepsClientsAndMovesOnlyThoseOfADownTarget) {
  balance.set(Balance::SourceHash);
  const ip::address one = ip::make_address("127.0.0.9");
  const std::uint16_t first = dial(one);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(dial(one), first) << "dial " << i;
  // The same client over IPv6, mapped, is the same client.
  EXPECT_EQ(dial(ip::make_address("::ffff:127.0.0.9")), first);

  std::map<std::string, std::uint16_t> before;
  std::set<std::uint16_t> used;
  for (int n = 2; n < 32; ++n) {
    const std::string client = "127.0.0." + std::to_string(n);
    before[client] = dial(ip::make_address(client));
    used.insert(before[client]);
  }
  EXPECT_EQ(used.size(), 3u) << "30 clients all on fewer targets";

  task.targetHealth.set(targets[1], false);
  int moved = 0;
  for (const auto& [client, was] : before) {
    const std::uint16_t now = dial(ip::make_address(client));
    if (was == port(1)) {
      EXPECT_NE(now, port(1)) << client;
      ++moved;
    } else {
      EXPECT_EQ(now, was) << client << " moved though its target stayed up";
    }
  }
  EXPECT_GT(moved, 0);
  // Back up: its clients come back to it.
  task.targetHealth.set(targets[1], true);
  for (const auto& [client, was] : before) EXPECT_EQ(dial(ip::make_address(client)), was) << client;
}

// Catches least connections that ignores the open counts, ties broken out of rotation order, or
// a target that keeps its share of new clients while marked down.
TEST_P(Balancing, LeastConnectionsGoesToTheLeastLoaded) {
  balance.set(Balance::LeastConn);
  std::vector<TargetLoad> held;
  for (int i = 0; i < 3; ++i) held.push_back(loads->take(0));
  held.push_back(loads->take(2));
  EXPECT_EQ(dial(), port(1));
  held.push_back(loads->take(1));
  held.push_back(loads->take(1));
  // 3, 2, 1 open: the third.
  EXPECT_EQ(dial(), port(2));
  task.targetHealth.set(targets[2], false);
  EXPECT_EQ(dial(), port(1));
  task.targetHealth.set(targets[2], true);
  EXPECT_EQ(dial(), port(2));
  // The dials' own shares went back as the carriers closed their connections.
  EXPECT_EQ(loads->openAt(0), 3);
  EXPECT_EQ(loads->openAt(1), 2);
  EXPECT_EQ(loads->openAt(2), 1);
  held.clear();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(loads->openAt(i), 0);
  // All even: ties go in rotation order.
  std::vector<std::uint16_t> servedBy;
  for (int i = 0; i < 3; ++i) servedBy.push_back(dial());
  EXPECT_EQ(std::set<std::uint16_t>(servedBy.begin(), servedBy.end()).size(), 3u);
}

// Catches a first pick that fails and is not followed by the next in the policy's order, or a
// failed attempt that is not marked.
TEST_P(Balancing, AFailedFirstPickGoesOnInOrder) {
  test::RefusingPort refusing;
  std::vector<std::string> withDead{carrier->udp() ? "127.0.0.1:70000" : refusing.address(), targets[1],
                                    targets[2]};
  targets = withDead;
  balance.set(Balance::Failover);
  EXPECT_EQ(dial(), port(1));
  EXPECT_FALSE(task.targetHealth.get(withDead[0])->up);
  EXPECT_EQ(dial(), port(1));
}

// Catches a policy change that needs a new dial object or run: the next dial follows it.
TEST_P(Balancing, AChangedPolicyAppliesToTheNextDial) {
  balance.set(Balance::Failover);
  EXPECT_EQ(dial(), port(0));
  EXPECT_EQ(dial(), port(0));
  balance.set(Balance::RoundRobin);
  std::set<std::uint16_t> spread;
  for (int i = 0; i < 3; ++i) spread.insert(dial());
  EXPECT_EQ(spread.size(), 3u);
  balance.set(Balance::Failover);
  EXPECT_EQ(dial(), port(0));
}

INSTANTIATE_TEST_SUITE_P(Carriers, Balancing, ::testing::ValuesIn(test::carrierNames(true)),
                         [](const auto& info) { return info.param; });

// Catches a dial cut short by a stop that marks its target or keeps a share of its count, under
// every policy. (TCP only: a UDP dial connects at once.)
class BalancingStop : public ::testing::TestWithParam<std::string> {};
TEST_P(BalancingStop, DialCutShortMarksNothingUnderEveryPolicy) {
  auto carrier = test::makeCarrier(GetParam());
  for (Balance b : {Balance::RoundRobin, Balance::Failover, Balance::LeastConn, Balance::SourceHash}) {
    test::SilentTarget silent;
    TaskTraffic task;
    TaskBalance balance;
    balance.set(b);
    auto loads = std::make_shared<TargetLoads>(1);
    RotationPolicy policy{1s};
    policy.balance = &balance;
    policy.loads = loads.get();
    auto d = carrier->rotate(task, {silent.address()}, policy, 200ms, ip::make_address("127.0.0.5"));
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(*d) << balanceName(b);
    EXPECT_FALSE(task.targetHealth.get(silent.address()).has_value()) << balanceName(b);
    EXPECT_EQ(task.dialFailures.load(), 0u) << balanceName(b);
    EXPECT_EQ(loads->openAt(0), 0) << balanceName(b);
  }
}
INSTANTIATE_TEST_SUITE_P(Carriers, BalancingStop, ::testing::ValuesIn(test::carrierNames(false)),
                         [](const auto& info) { return info.param; });

// Catches a name the API, the file and the page would not agree on, or an unknown one taken.
TEST(BalanceNames, RoundTripAndRefuseOthers) {
  for (Balance b : {Balance::RoundRobin, Balance::Failover, Balance::LeastConn, Balance::SourceHash}) {
    EXPECT_EQ(parseBalance(balanceName(b)), b);
  }
  for (const char* wrong : {"", "RoundRobin", "random", "leastconn "}) EXPECT_FALSE(parseBalance(wrong)) << wrong;
}

// Catches a share of a count given back twice (a move and its source both releasing) or never.
TEST(TargetLoadsTest, EachShareGoesBackOnce) {
  auto loads = std::make_shared<TargetLoads>(2);
  {
    TargetLoad a = loads->take(1);
    TargetLoad b = std::move(a);
    EXPECT_EQ(loads->openAt(1), 1);
    b.release();
    b.release();
    EXPECT_EQ(loads->openAt(1), 0);
    TargetLoad c = loads->take(0);
    c = loads->take(1);
    EXPECT_EQ(loads->openAt(0), 0);
    EXPECT_EQ(loads->openAt(1), 1);
    EXPECT_FALSE(loads->take(2).held());
  }
  EXPECT_EQ(loads->openAt(0), 0);
  EXPECT_EQ(loads->openAt(1), 0);
}

}  // namespace
}  // namespace pf
