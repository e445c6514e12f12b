#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/task_handlers.h"
#include "forward/engine_fixture.h"
#include "forward/loopback.h"
#include "forward/task_runtime.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const char* const kRefused = "单客户端连接上限无效";

sockaddr_in loopbackAddress(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A TCP client from `source` (an address of 127.0.0.0/8) to the task's port; -1 when the
// connection failed.
int connectFrom(const char* source, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  test::setTimeouts(fd, 3000);
  sockaddr_in from = loopbackAddress(source, 0);
  sockaddr_in to = loopbackAddress("127.0.0.1", port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    test::closeSocket(fd);
    return -1;
  }
  return fd;
}

// Whether the connection is relayed: what it sends comes back from the echo target.
bool echoes(int fd) {
  const std::string ping = "ping";
  if (!test::sendAll(fd, ping.data(), ping.size())) return false;
  std::string got;
  char buf[16];
  while (got.size() < ping.size()) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got == ping;
}

// A UDP client bound to `source`.
int udpFrom(const char* source) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from = loopbackAddress(source, 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  test::setTimeouts(fd, 500);
  return fd;
}

// Whether a datagram from a socket bound to 127.0.0.2 arrives from that address, as the kernel
// keeps it; Wine reports another one.
bool udpKeepsLoopbackSources() {
  int receiver = udpFrom("127.0.0.1");
  int sender = udpFrom("127.0.0.2");
  sockaddr_in to = loopbackAddress("127.0.0.1", test::boundPort(receiver));
  ::sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  sockaddr_in from{};
  socklen_t length = sizeof from;
  char byte = 0;
  const auto n = ::recvfrom(receiver, &byte, 1, 0, reinterpret_cast<sockaddr*>(&from), &length);
  test::closeSocket(sender);
  test::closeSocket(receiver);
  return n == 1 && from.sin_addr.s_addr == loopbackAddress("127.0.0.2", 0).sin_addr.s_addr;
}

// Whether a datagram sent from `fd` came back through the task.
bool udpEchoes(int fd, std::uint16_t port) {
  sockaddr_in to = loopbackAddress("127.0.0.1", port);
  const std::string data = "dgram";
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  return test::udpReceive(fd) == data;
}

// Sockets closed at the end of a test, whatever it asserted.
struct Sockets {
  std::vector<int> fds;
  int keep(int fd) {
    if (fd >= 0) fds.push_back(fd);
    return fd;
  }
  ~Sockets() {
    for (int fd : fds) test::closeSocket(fd);
  }
};

class ClientCapTest : public test::EngineTest {
 protected:
  Json post(HttpReply (*handler)(ApiContext&, const RequestContext&), const Json& body) {
    HttpRequest req{http::verb::post, "/api/task/x", 11};
    req.body() = body.dump();
    RequestContext ctx{req};
    return Json::parse(handler(*api_, ctx).response.body(), nullptr, false);
  }
  Json listed(const std::string& id) {
    HttpRequest req{http::verb::get, "/api/tasks", 11};
    RequestContext ctx{req};
    const Json list = Json::parse(handleTasks(*api_, ctx).response.body(), nullptr, false);
    for (const auto& task : list["data"]) {
      if (task["id"] == id) return task;
    }
    return nullptr;
  }
  // Adds and starts a task from the TCP and UDP echo targets' port on port_ with `fields`.
  std::string addAndStart(Json fields, const std::string& target) {
    port_ = test::freeTcpUdpPort();
    Json body = {{"name", "cap"}, {"listenPort", std::to_string(port_)}, {"targetAddr", target}};
    body.update(fields);
    const Json added = post(handleAddTask, body);
    EXPECT_EQ(added["success"], true) << added.dump();
    const std::string id = added["data"]["id"];
    EXPECT_EQ(start(id), test::kStartOk);
    return id;
  }
  const ClientCounts& counts(const std::string& id) {
    return manager_->registry().findTask(id)->clientCap()->counts();
  }
  // The per-client cap's log lines so far.
  std::vector<std::string> capLines() {
    std::vector<std::string> lines;
    for (auto& line : manager_->activity().copyLogs()) {
      if (line.find("单客户端连接数已达上限") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  std::uint16_t port_ = 0;
  test::TcpServer echo_{test::echo};
  test::UdpEcho udpEcho_{false, echo_.port()};
};

// Catches a cap that admits a third connection of one address, refuses another address, lets a
// refused client reach the target, or keeps a closed connection's place.
TEST_F(ClientCapTest, TwoPerAddressThenRefusedWhileOthersGetIn) {
  const std::string id = addAndStart({{"maxConnsPerClient", 2}}, echo_.address());
  Sockets s;
  const int a1 = s.keep(connectFrom("127.0.0.2", port_));
  const int a2 = s.keep(connectFrom("127.0.0.2", port_));
  ASSERT_TRUE(echoes(a1));
  ASSERT_TRUE(echoes(a2));
  const int a3 = s.keep(connectFrom("127.0.0.2", port_));
  ASSERT_GE(a3, 0);
  EXPECT_TRUE(test::sawClose(a3));
  const int b1 = s.keep(connectFrom("127.0.0.3", port_));
  EXPECT_TRUE(echoes(b1));
  EXPECT_EQ(echo_.accepted(), 3);
  EXPECT_EQ(listed(id)["clientCapRefused"], 1);
  EXPECT_EQ(listed(id)["tcpConnections"], 3);

  ::shutdown(a1, SHUT_RDWR);
  ASSERT_TRUE(test::waitFor([&] { return counts(id).countOf(clientKeyOf(boost::asio::ip::make_address("127.0.0.2"))) == 1; }));
  const int a4 = s.keep(connectFrom("127.0.0.2", port_));
  EXPECT_TRUE(echoes(a4));
}

// Catches UDP sessions left out of the cap, or a dropped datagram that still reaches the target.
TEST_F(ClientCapTest, UdpSessionsCountAgainstTheSameCap) {
  if (!udpKeepsLoopbackSources()) GTEST_SKIP() << "UDP here does not keep a loopback source address";
  const std::string id = addAndStart({{"maxConnsPerClient", 2}}, echo_.address());
  Sockets s;
  const int tcp = s.keep(connectFrom("127.0.0.2", port_));
  ASSERT_TRUE(echoes(tcp));
  const int first = s.keep(udpFrom("127.0.0.2"));
  ASSERT_TRUE(udpEchoes(first, port_));
  const int received = udpEcho_.received();
  const int second = s.keep(udpFrom("127.0.0.2"));
  EXPECT_FALSE(udpEchoes(second, port_));
  EXPECT_EQ(udpEcho_.received(), received);
  const int other = s.keep(udpFrom("127.0.0.3"));
  EXPECT_TRUE(udpEchoes(other, port_));
  EXPECT_EQ(listed(id)["clientCapRefused"], 1);
  // The existing session still flows.
  EXPECT_TRUE(udpEchoes(first, port_));
}

// Catches a log line per refused connection, or a burst whose later refusals never reach the
// log; the counter, the list and the metrics must agree.
TEST_F(ClientCapTest, RefusalsCountedAndLoggedOnceASecond) {
  const std::string id = addAndStart({{"maxConnsPerClient", 1}}, echo_.address());
  Sockets s;
  ASSERT_TRUE(echoes(s.keep(connectFrom("127.0.0.2", port_))));
  constexpr int kRefusals = 6;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < kRefusals; ++i) {
    const int fd = s.keep(connectFrom("127.0.0.2", port_));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(test::sawClose(fd));
  }
  const bool burst = std::chrono::steady_clock::now() - begin < 800ms;
  auto countIn = [](const std::string& line) {
    const auto at = line.find("拒绝 ");
    return std::stoi(line.substr(at + std::string("拒绝 ").size()));
  };
  auto logged = [&] {
    int sum = 0;
    for (const auto& line : capLines()) sum += countIn(line);
    return sum;
  };
  ASSERT_TRUE(test::waitFor([&] { return logged() == kRefusals; }, 3s)) << logged();
  const auto lines = capLines();
  if (burst) {
    EXPECT_EQ(lines.size(), 2u);
  }
  EXPECT_NE(lines.front().find("⚠️ [cap] 单客户端连接数已达上限 (1)，拒绝 1 个连接 (最近: 127.0.0.2)"), std::string::npos)
      << lines.front();
  EXPECT_NE(lines.back().find("(最近: 127.0.0.2)"), std::string::npos) << lines.back();
  EXPECT_EQ(listed(id)["clientCapRefused"], kRefusals);
  // Refused before the slot: neither the connection limit's counter nor its log line.
  EXPECT_EQ(manager_->registry().findTask(id)->traffic()->limitRefusals.load(), 0u);
}

// Catches a place kept after an end other than a clean close (a failed dial, a stop, a read
// time-out, a pool's upstream, a UDP session's time-out): the table must empty and the next
// clients get in.
TEST_F(ClientCapTest, EveryEndGivesThePlaceBack) {
  test::RefusingPort refusing;
  struct Case {
    const char* what;
    bool refusingTarget;
    bool pool;
    bool udp;
    bool stopTask;
    bool idleUntilTimeOut;  // the client stays silent until the relay's read time-out ends it
  };
  const Case cases[] = {
      {"client closes", false, false, false, false, false},
      {"dial fails", true, false, false, false, false},
      {"task stops", false, false, false, true, false},
      {"read time-out", false, false, false, false, true},
      // A pooled upstream outlives its client's end of stream: the time-out ends the relay.
      {"pool upstream, client closes", false, true, false, false, true},
      {"pool upstream, task stops", false, true, false, true, false},
      {"UDP session times out", false, false, true, false, false},
      {"UDP session, task stops", false, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s;
    s.enableHealthCheck = false;
    s.connPoolEnabled = c.pool;
    s.connPoolSize = 2;
    s.udpReadTimeout = 300ms;
    if (c.idleUntilTimeOut) s.tcpReadTimeout = 300ms;
    build(s);
    const std::string id =
        addAndStart({{"maxConnsPerClient", 2}}, c.refusingTarget ? refusing.address() : echo_.address());
    std::vector<int> fds;
    for (int i = 0; i < 2; ++i) {
      if (c.udp) {
        fds.push_back(udpFrom("127.0.0.2"));
        EXPECT_TRUE(udpEchoes(fds.back(), port_));
      } else {
        fds.push_back(connectFrom("127.0.0.2", port_));
        if (c.refusingTarget) {
          EXPECT_TRUE(test::sawClose(fds.back()));
        } else {
          EXPECT_TRUE(echoes(fds.back()));
        }
      }
    }
    if (c.stopTask) {
      EXPECT_EQ(stop(id), test::kStopOk);
    } else if (!c.udp && !(c.idleUntilTimeOut && !c.pool)) {
      for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    }
    EXPECT_TRUE(test::waitFor([&] { return counts(id).addresses() == 0; }, 3s))
        << counts(id).addresses() << " " << listed(id)["tcpConnections"];
    for (int fd : fds) test::closeSocket(fd);
    if (c.stopTask) {
      EXPECT_EQ(start(id), test::kStartOk);
    }
    // Both places are free again.
    Sockets again;
    for (int i = 0; i < 2 && !c.refusingTarget; ++i) {
      EXPECT_TRUE(echoes(again.keep(connectFrom("127.0.0.2", port_))));
    }
    EXPECT_EQ(listed(id)["clientCapRefused"], 0);
    EXPECT_EQ(stop(id), test::kStopOk);
    EXPECT_TRUE(test::waitFor([&] { return counts(id).addresses() == 0; }, 3s));
  }
}

// Catches a cap change that restarts the task (dropping its connections) or waits for the next
// start, and a lifted cap that still refuses.
TEST_F(ClientCapTest, CapChangesLiveOnTheRunningTask) {
  const std::string id = addAndStart(Json::object(), echo_.address());
  Sockets s;
  const int old1 = s.keep(connectFrom("127.0.0.2", port_));
  const int old2 = s.keep(connectFrom("127.0.0.2", port_));
  ASSERT_TRUE(echoes(old1));
  ASSERT_TRUE(echoes(old2));
  EXPECT_EQ(counts(id).addresses(), 0u);
  const Json startedAt = listed(id)["startTime"];
  Json edit = {{"id", id}, {"name", "cap"}, {"listenPort", std::to_string(port_)}, {"targetAddr", echo_.address()}};
  edit["maxConnsPerClient"] = 1;
  ASSERT_EQ(post(handleUpdateTask, edit)["success"], true);
  EXPECT_EQ(listed(id)["status"], "running");
  EXPECT_EQ(listed(id)["startTime"], startedAt);
  EXPECT_EQ(listed(id)["maxConnsPerClient"], 1);
  // The connections from before the cap are not counted; new clients are, at once.
  EXPECT_TRUE(echoes(old1));
  EXPECT_TRUE(echoes(s.keep(connectFrom("127.0.0.2", port_))));
  EXPECT_TRUE(test::sawClose(s.keep(connectFrom("127.0.0.2", port_))));
  edit["maxConnsPerClient"] = 0;
  ASSERT_EQ(post(handleUpdateTask, edit)["success"], true);
  EXPECT_TRUE(echoes(s.keep(connectFrom("127.0.0.2", port_))));
  EXPECT_TRUE(echoes(old2));
  EXPECT_EQ(listed(id)["clientCapRefused"], 1);
  EXPECT_EQ(listed(id)["startTime"], startedAt);
}

// Catches a negative, fractional or oversized cap taken by an add, an edit or a batch entry, and
// a valid one that does not reach the task.
TEST_F(ClientCapTest, ApiRefusesWhatIsNoCap) {
  const std::string port = std::to_string(test::freeTcpUdpPort());
  const Json base = {{"name", "n"}, {"listenPort", port}, {"targetAddr", echo_.address()}};
  const struct {
    const char* what;
    Json value;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"negative", -1, kRefused},
      {"fraction", 1.5, kRefused},
      {"exponent", Json::parse("1e2"), kRefused},
      {"beyond 32 bits", 2147483648LL, kRefused},
      {"text", "3", "参数错误"},
      {"zero", 0, nullptr},
      {"three", 3, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json body = base;
    body["maxConnsPerClient"] = c.value;
    const Json added = post(handleAddTask, body);
    if (c.message) {
      EXPECT_EQ(added["success"], false);
      EXPECT_EQ(added["message"], c.message);
      const Json batch = post(handleBatchAdd, {{"tasks", Json::array({body})}});
      if (std::string(c.message) == kRefused) {
        ASSERT_TRUE(batch["data"]["errors"].is_array()) << batch.dump();
        EXPECT_NE(batch["data"]["errors"][0].get<std::string>().find(kRefused), std::string::npos);
      }
      continue;
    }
    ASSERT_EQ(added["success"], true) << added.dump();
    const std::string id = added["data"]["id"];
    EXPECT_EQ(listed(id)["maxConnsPerClient"], c.value);
    Json edit = {{"id", id}, {"name", "n"}, {"listenPort", port}, {"targetAddr", echo_.address()}};
    edit["maxConnsPerClient"] = -5;
    EXPECT_EQ(post(handleUpdateTask, edit)["message"], kRefused);
    edit["maxConnsPerClient"] = 0.5;
    EXPECT_EQ(post(handleUpdateTask, edit)["message"], kRefused);
    edit["maxConnsPerClient"] = 9;
    EXPECT_EQ(post(handleUpdateTask, edit)["success"], true);
    EXPECT_EQ(listed(id)["maxConnsPerClient"], 9);
    EXPECT_EQ(manager_->registry().findTask(id)->clientCap()->limit(), 9);
    HttpRequest req{http::verb::post, "/api/task/delete", 11};
    req.body() = Json{{"id", id}}.dump();
    RequestContext ctx{req};
    handleDeleteTask(*api_, ctx);
  }
  // A batch entry with a cap carries it to its task.
  Json entry = base;
  entry["maxConnsPerClient"] = 4;
  const Json batch = post(handleBatchAdd, {{"tasks", Json::array({entry})}});
  ASSERT_TRUE(batch["data"]["added"].is_array()) << batch.dump();
  bool found = false;
  for (const auto& task : manager_->registry().snapshotTasks()) found |= task.MaxConnsPerClient == 4;
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace pf
