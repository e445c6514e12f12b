#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/panel_harness.h"
#include "forward/engine_fixture.h"
#include "forward/loopback.h"
#include "forward/task_runtime.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr int kTargets = 3;

// A socket bound to `ip` (a distinct client address in 127.0.0.0/8) before it is used.
int boundSocket(int type, const std::string& ip) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  test::setTimeouts(fd, 3000);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "cannot bind " << ip << ": error " << test::socketError();
    test::closeSocket(fd);
    return -1;
  }
  return fd;
}


// Answers every byte with the target's own tag, which tells a client which target it reached
// (whatever probes connect meanwhile).
void answerWithTag(int fd, char tag) {
  char byte;
  while (::recv(fd, &byte, 1, 0) == 1) {
    if (!test::sendAll(fd, &tag, 1)) break;
  }
  ::shutdown(fd, SHUT_WR);
}

// Three targets, each a TCP server answering with its tag and a UDP echo (which counts what
// reaches it) on a port of its own.
class TaskBalanceTest : public ::testing::Test {
 protected:
  void build(Settings s) {
    panel_ = std::make_unique<test::PanelHarness>(s);
    panel_->login();
    for (int i = 0; i < kTargets; ++i) {
      ports_[i] = test::freeTcpUdpPort();
      startTarget(i);
      udp_[i].emplace(false, ports_[i]);
    }
  }
  void startTarget(int i) {
    const char tag = static_cast<char>('0' + i);
    tcp_[i].emplace([tag](int fd) { answerWithTag(fd, tag); }, ports_[i]);
  }
  void stopTarget(int i) { tcp_[i].reset(); }
  std::string targetList() const {
    std::string list;
    for (int i = 0; i < kTargets; ++i) list += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(ports_[i]);
    return list;
  }
  Json post(const std::string& target, const Json& body) { return panel_->call("POST", target, body.dump()); }
  // Adds and starts a task over the three targets with `balance`; its listening port.
  std::uint16_t startTask(const std::string& balance) {
    const std::uint16_t port = test::freeTcpUdpPort();
    task_ = {{"name", "b"}, {"listenPort", std::to_string(port)}, {"targetAddr", targetList()}, {"balance", balance}};
    const Json added = post("/api/task/add", task_);
    EXPECT_EQ(added["success"], true) << added.dump();
    id_ = added["data"]["id"];
    EXPECT_EQ(post("/api/task/start", {{"id", id_}})["success"], true);
    port_ = port;
    return port;
  }
  std::shared_ptr<TargetLoads> loads() {
    return panel_->manager().registry().findTask(id_)->currentRun()->config().targetLoads;
  }
  std::array<int, kTargets> openCounts() {
    auto l = loads();
    return {l->openAt(0), l->openAt(1), l->openAt(2)};
  }

  // A TCP client from `ip` through the task: the index of the target that answered, or -1.
  // With `keep`, the connection stays open in held_.
  int tcpFrom(const std::string& ip, bool keep = false) {
    int fd = boundSocket(SOCK_STREAM, ip);
    const sockaddr_in to = test::loopbackAddress(port_);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ADD_FAILURE() << "no connection from " << ip << ": error " << test::socketError();
      if (fd >= 0) test::closeSocket(fd);
      return -1;
    }
    char byte = 'x';
    const bool answered = test::sendAll(fd, &byte, 1) && ::recv(fd, &byte, 1, 0) == 1;
    const int served = answered && byte >= '0' && byte < '0' + kTargets ? byte - '0' : -1;
    if (keep) {
      held_.emplace_back(fd, served);
    } else {
      test::closeSocket(fd);
    }
    return served;
  }
  // A new UDP session from `ip` (a socket of its own): the index of the target that echoed, or -1.
  int udpFrom(const std::string& ip) {
    std::array<int, kTargets> before{};
    for (int i = 0; i < kTargets; ++i) before[i] = udp_[i]->received();
    int fd = boundSocket(SOCK_DGRAM, ip);
    if (fd < 0) return -1;
    const sockaddr_in to = test::loopbackAddress(port_);
    ::sendto(fd, "ping", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const bool echoed = test::udpReceive(fd) == "ping";
    test::closeSocket(fd);
    int served = -1;
    for (int i = 0; echoed && i < kTargets; ++i) {
      if (udp_[i]->received() > before[i]) served = i;
    }
    return served;
  }
  // Closes the held clients of `target`, or all of them.
  void dropHeld(int target = -1) {
    std::erase_if(held_, [&](const std::pair<int, int>& h) {
      if (target >= 0 && h.second != target) return false;
      test::closeSocket(h.first);
      return true;
    });
  }
  ~TaskBalanceTest() override { dropHeld(); }

  std::unique_ptr<test::PanelHarness> panel_;
  std::array<std::uint16_t, kTargets> ports_{};
  std::array<std::optional<test::TcpServer>, kTargets> tcp_;
  std::array<std::optional<test::UdpEcho>, kTargets> udp_;
  std::vector<std::pair<int, int>> held_;  // socket, target
  Json task_;
  std::string id_;
  std::uint16_t port_ = 0;
};

Settings withoutChecker() {
  Settings s;
  s.enableHealthCheck = false;
  // Without a checker a down mark lasts one interval.
  s.healthCheckInterval = 1s;
  return s;
}

// Catches failover that spreads clients, does not move on when the first target is gone, or
// never brings new clients back to it once it is healthy again (by a probe, or by the end of
// its mark's lifetime without a checker).
TEST_F(TaskBalanceTest, FailoverGoesToTheFirstAndBack) {
  Settings probed;
  probed.enableHealthCheck = true;
  probed.healthCheckInterval = 300ms;
  for (const auto& [label, settings] : {std::pair{"mark expiry", withoutChecker()}, std::pair{"probe", probed}}) {
    SCOPED_TRACE(label);
    build(settings);
    startTask("failover");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(tcpFrom("127.0.0.2"), 0);
    stopTarget(0);
    EXPECT_EQ(tcpFrom("127.0.0.2"), 1);
    EXPECT_EQ(tcpFrom("127.0.0.3"), 1);
    startTarget(0);
    // Bounded: the mark goes within a second (its lifetime, or the next probe).
    EXPECT_TRUE(test::waitFor([&] { return tcpFrom("127.0.0.2") == 0; }, 5s));
    EXPECT_EQ(tcpFrom("127.0.0.4"), 0);
    dropHeld();
    panel_.reset();
  }
}

// Catches least connections that ignores what each target holds open, counts that never come
// back down, or a target that is not used again after it went and came back.
TEST_F(TaskBalanceTest, LeastConnectionsSpreadsByOpenRelays) {
  build(withoutChecker());
  startTask("leastconn");
  std::array<int, kTargets> taken{};
  for (int i = 0; i < 3; ++i) {
    const int served = tcpFrom("127.0.0.2", true);
    ASSERT_GE(served, 0);
    ++taken[served];
  }
  EXPECT_EQ(taken, (std::array<int, kTargets>{1, 1, 1}));
  EXPECT_EQ(openCounts(), (std::array<int, kTargets>{1, 1, 1}));
  // Two more on whichever the rotation gives, then the next goes to the one left with one.
  const int a = tcpFrom("127.0.0.2", true);
  const int b = tcpFrom("127.0.0.2", true);
  EXPECT_NE(a, b);
  const int least = 3 - a - b;
  EXPECT_EQ(tcpFrom("127.0.0.2", true), least);

  // Target 1 goes: its relays end as their clients leave, and its count with them; new clients
  // go to the others.
  stopTarget(1);
  dropHeld(1);
  EXPECT_TRUE(test::waitFor([&] { return openCounts()[1] == 0; }));
  for (int i = 0; i < 2; ++i) EXPECT_NE(tcpFrom("127.0.0.3", true), 1);
  startTarget(1);
  // Back after its mark's lifetime, and the least loaded by far.
  EXPECT_TRUE(test::waitFor([&] { return tcpFrom("127.0.0.3", true) == 1; }, 5s));
  dropHeld();
  EXPECT_TRUE(test::waitFor([&] { return openCounts() == std::array<int, kTargets>{0, 0, 0}; }))
      << openCounts()[0] << openCounts()[1] << openCounts()[2];
}

// Catches a source hash that moves a client between connections, puts every client on one
// target, or moves the clients of targets that stayed up when one goes down.
TEST_F(TaskBalanceTest, SourceHashKeepsEachClientOnItsTarget) {
  build(withoutChecker());
  startTask("sourcehash");
  const int first = tcpFrom("127.0.0.2");
  ASSERT_GE(first, 0);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(tcpFrom("127.0.0.2"), first) << "connection " << i;

  std::map<std::string, int> tcpTarget;
  std::set<int> used;
  for (int n = 10; n < 30; ++n) {
    const std::string ip = "127.0.0." + std::to_string(n);
    tcpTarget[ip] = tcpFrom(ip);
    used.insert(tcpTarget[ip]);
  }
  EXPECT_EQ(used.size(), 3u);

  const int gone = tcpTarget.begin()->second;
  stopTarget(gone);
  for (const auto& [ip, was] : tcpTarget) {
    const int now = tcpFrom(ip);
    if (was == gone) {
      EXPECT_NE(now, gone) << ip;
      EXPECT_GE(now, 0) << ip;
    } else {
      EXPECT_EQ(now, was) << ip << " moved though its target stayed up";
    }
  }
}

// Catches UDP sessions that do not follow the source hash: a new session of a client goes where
// its TCP connections go, and stays there.
TEST_F(TaskBalanceTest, UdpSessionsFollowTheSourceHash) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine hands every datagram from 127.0.0.0/8 over as one from 127.0.0.1";
#endif
  build(withoutChecker());
  startTask("sourcehash");
  std::set<int> used;
  for (int n = 10; n < 30; ++n) {
    const std::string ip = "127.0.0." + std::to_string(n);
    const int tcp = tcpFrom(ip);
    const int udp = udpFrom(ip);
    used.insert(udp);
    EXPECT_EQ(udp, tcp) << ip;
    EXPECT_EQ(udpFrom(ip), udp) << ip;
  }
  EXPECT_EQ(used.size(), 3u);
}

// Catches least connections that does not count UDP sessions, or a session's share that is not
// given back when it times out.
TEST_F(TaskBalanceTest, UdpSessionsCountUnderLeastConnections) {
  Settings s = withoutChecker();
  // Sessions end one read time-out after their last reply.
  s.udpReadTimeout = 1s;
  build(s);
  startTask("leastconn");
  std::array<int, kTargets> sessions{};
  for (int n = 2; n < 8; ++n) {
    const int served = udpFrom("127.0.0." + std::to_string(n));
    ASSERT_GE(served, 0);
    ++sessions[served];
  }
  EXPECT_EQ(sessions, (std::array<int, kTargets>{2, 2, 2}));
  EXPECT_EQ(openCounts(), sessions);
  EXPECT_TRUE(test::waitFor([&] { return openCounts() == std::array<int, kTargets>{0, 0, 0}; }, 10s));
}

// Catches UDP sessions that do not follow failover: every new session goes to the first target.
TEST_F(TaskBalanceTest, UdpSessionsFailOverToo) {
  build(withoutChecker());
  startTask("failover");
  for (int n = 2; n < 12; ++n) EXPECT_EQ(udpFrom("127.0.0." + std::to_string(n)), 0);
  // A down mark (a probe's verdict) moves new sessions to the next.
  panel_->manager().registry().findTask(id_)->traffic()->targetHealth.set("127.0.0.1:" + std::to_string(ports_[0]),
                                                                          false);
  EXPECT_EQ(udpFrom("127.0.0.20"), 1);
}

// Catches a policy change that restarts the task (dropping its relays) or reaches new clients
// only after a restart, and an unknown policy that is taken.
TEST_F(TaskBalanceTest, PolicyChangesLiveAndUnknownOnesAreRefused) {
  build(withoutChecker());
  startTask("failover");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tcpFrom("127.0.0.2"), 0);
  EXPECT_EQ(tcpFrom("127.0.0.2", true), 0);
  const int open = held_.back().first;

  Json edit = task_;
  edit["id"] = id_;
  edit.erase("targetAddr");
  edit["targetAddr"] = targetList();
  edit["balance"] = "roundrobin";
  EXPECT_EQ(post("/api/task/update", edit)["message"], "任务更新成功");
  // Failover would never leave the first; round robin reaches all three (bounded: a dial that
  // fails on a busy machine only delays one).
  std::set<int> spread;
  EXPECT_TRUE(test::waitFor([&] {
    spread.insert(tcpFrom("127.0.0.2"));
    return spread.count(1) && spread.count(2);
  }));
  // The relay from before the edit still flows.
  char byte = 'y';
  EXPECT_TRUE(test::sendAll(open, &byte, 1));
  EXPECT_EQ(::recv(open, &byte, 1, 0), 1);
  EXPECT_EQ(byte, '0');

  const Json listed = panel_->call("GET", "/api/tasks")["data"][0];
  EXPECT_EQ(listed["balance"], "roundrobin");
  EXPECT_EQ(listed["status"], "running");

  for (const char* wrong : {"random", "", "FAILOVER"}) {
    edit["balance"] = wrong;
    const Json refused = post("/api/task/update", edit);
    EXPECT_EQ(refused["success"], false) << wrong;
    EXPECT_EQ(refused["message"], "负载均衡策略无效") << wrong;
    Json add = {{"name", "x"}, {"listenPort", std::to_string(test::freeTcpUdpPort())},
                {"targetAddr", targetList()}, {"balance", wrong}};
    EXPECT_EQ(post("/api/task/add", add)["message"], "负载均衡策略无效") << wrong;
  }
  edit["balance"] = 3;
  EXPECT_EQ(post("/api/task/update", edit)["message"], "参数错误");
  const Json batch = post("/api/task/batch", {{"tasks", Json::array({{{"name", "y"},
                                                                       {"listenPort", "1"},
                                                                       {"targetAddr", "127.0.0.1:1"},
                                                                       {"balance", "nope"}}})}});
  EXPECT_NE(batch.dump().find("负载均衡策略无效"), std::string::npos) << batch.dump();
  EXPECT_EQ(panel_->call("GET", "/api/tasks")["data"].size(), 1u);
  EXPECT_EQ(panel_->call("GET", "/api/tasks")["data"][0]["balance"], "roundrobin");
}

}  // namespace
}  // namespace pf
