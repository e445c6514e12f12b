#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "api/panel_harness.h"
#include "forward/engine_fixture.h"
#include "forward/loopback.h"
#include "forward/peer_endings.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

sockaddr_in loopbackAddress(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A socket of `type` bound to `source` (127.0.0.2, 127.0.0.3, ...: distinct client addresses).
int boundSocket(int type, const char* source) {
  int fd = static_cast<int>(::socket(AF_INET, type, 0));
  const sockaddr_in from = loopbackAddress(source, 0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
    test::closeSocket(fd);
    return -1;
  }
  test::setTimeouts(fd, 5000);
  return fd;
}

// A TCP client from `source` to 127.0.0.1:port; -1 when it cannot connect, with the error in
// `error` when given.
int connectFrom(const char* source, std::uint16_t port, int* error = nullptr) {
  int fd = boundSocket(SOCK_STREAM, source);
  if (fd < 0) return -1;
  const sockaddr_in to = loopbackAddress("127.0.0.1", port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (error) *error = test::socketError();
    test::closeSocket(fd);
    return -1;
  }
  return fd;
}

// Whether a connection from `source` is reset by the gateway before any byte comes back.
bool resetFrom(const char* source, std::uint16_t port) {
  int error = 0;
  int fd = connectFrom(source, port, &error);
  // The reset may come while connect() still returns.
  if (fd < 0) return test::isConnectionReset(error);
  // Nothing is sent: a send would take the reset's error, and the read then sees a plain end.
  const test::Received r = test::readUntilEnd(fd);
  test::closeSocket(fd);
  // Under Wine a reset reads as a clean end.
  static const bool resetsShow = test::closeWithResetWorks();
  return r.data.empty() &&
         (r.ending == test::Ending::Reset || (!resetsShow && r.ending == test::Ending::CleanClose));
}

// One exchange of `size` random bytes on an open connection to an echo target; whether they all
// came back unchanged.
bool echoes(int fd, std::size_t size, unsigned seed) {
  const std::string payload = test::randomBytes(size, seed);
  std::string echoed;
  std::thread reader([&] {
    char buf[65536];
    while (echoed.size() < payload.size()) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      echoed.append(buf, static_cast<std::size_t>(n));
    }
  });
  const bool sent = test::sendAll(fd, payload.data(), payload.size());
  reader.join();
  return sent && echoed == payload;
}

// Whether a whole echo through a new connection from `source` comes back.
bool echoFrom(const char* source, std::uint16_t port) {
  int fd = connectFrom(source, port);
  if (fd < 0) return false;
  const bool ok = echoes(fd, 4096, 7);
  test::closeSocket(fd);
  return ok;
}

// Whether a UDP datagram from 127.0.0.2 arrives with that source address: Wine shows every
// loopback sender as 127.0.0.1.
bool udpSourcesShow() {
  int receiver = test::udpClient(2000);
  int sender = boundSocket(SOCK_DGRAM, "127.0.0.2");
  const sockaddr_in to = loopbackAddress("127.0.0.1", test::boundPort(receiver));
  ::sendto(sender, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  char byte = 0;
  sockaddr_in from{};
  socklen_t length = sizeof from;
  const auto n = ::recvfrom(receiver, &byte, 1, 0, reinterpret_cast<sockaddr*>(&from), &length);
  test::closeSocket(sender);
  test::closeSocket(receiver);
  return n == 1 && ntohl(from.sin_addr.s_addr) == 0x7f000002;
}

struct RefusalLine {
  std::uint64_t count;
  std::string last;
};

class AccessListApiTest : public ::testing::Test {
 protected:
  AccessListApiTest() { build(0); }
  void build(std::int32_t maxConnsPerTask) {
    Settings s;
    s.enableHealthCheck = false;
    s.maxConnsPerTask = maxConnsPerTask;
    panel_.reset();
    panel_ = std::make_unique<test::PanelHarness>(s);
    panel_->login();
  }
  Json post(const std::string& target, const Json& body) {
    return panel_->call("POST", target, body.dump());
  }
  Json listed(const std::string& id) {
    const Json list = panel_->call("GET", "/api/tasks");
    for (const auto& task : list["data"]) {
      if (task["id"] == id) return task;
    }
    return nullptr;
  }
  // Adds and starts a task on a free port with `extra` keys; its id.
  std::string startTask(const std::string& target, const Json& extra) {
    port_ = test::freeTcpUdpPort();
    Json body = {{"name", "acl"}, {"listenPort", std::to_string(port_)}, {"targetAddr", target}};
    body.update(extra);
    const Json added = post("/api/task/add", body);
    EXPECT_EQ(added["success"], true) << added.dump();
    const std::string id = added["data"]["id"];
    EXPECT_EQ(post("/api/task/start", {{"id", id}})["success"], true);
    return id;
  }
  Json update(const std::string& id, const std::string& target, const Json& extra) {
    Json body = {
        {"id", id}, {"name", "acl"}, {"listenPort", std::to_string(port_)}, {"targetAddr", target}};
    body.update(extra);
    return post("/api/task/update", body);
  }
  std::uint64_t refused(const std::string& id) {
    return listed(id)["accessRefused"].get<std::uint64_t>();
  }
  bool waitRefused(const std::string& id, std::uint64_t count) {
    return test::waitFor([&] { return refused(id) == count; }, 5s);
  }
  std::vector<RefusalLine> refusalLines() {
    static const std::regex pattern(R"(🚫 \[acl\] 访问控制拒绝 (\d+) 个连接 \(最近: ([^)]+)\))");
    std::vector<RefusalLine> lines;
    for (const std::string& line : panel_->manager().activity().copyLogs()) {
      std::smatch m;
      if (std::regex_search(line, m, pattern)) lines.push_back({std::stoull(m[1]), m[2]});
    }
    return lines;
  }

  std::unique_ptr<test::PanelHarness> panel_;
  std::uint16_t port_ = 0;
  test::TcpServer echo_{test::echo};
};

// Catches a denied client that is dialled for, checked against the connection limit (taking
// a slot) or merely closed instead of reset, an allowed one refused, and refusals not counted on
// the task or in the metrics.
TEST_F(AccessListApiTest, DeniedTcpClientIsResetBeforeAnyDial) {
  build(1);
  const std::string id = startTask(echo_.address(), {{"denyList", {"127.0.0.2", "127.0.0.4/32"}}});
  // The one slot is taken: a denied client checked against the limit would count as refused there.
  int holder = connectFrom("127.0.0.3", port_);
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(echoes(holder, 1024, 3));
  for (const char* source : {"127.0.0.2", "127.0.0.4", "127.0.0.2"}) {
    SCOPED_TRACE(source);
    EXPECT_TRUE(resetFrom(source, port_));
  }
  ASSERT_TRUE(waitRefused(id, 3));
  EXPECT_EQ(listed(id)["tcpConnections"], 1);
  EXPECT_EQ(panel_->manager().registry().findTask(id)->traffic()->limitRefusals.load(), 0u);
  test::closeSocket(holder);
  ASSERT_TRUE(test::waitFor([&] { return listed(id)["tcpConnections"] == 0; }));
  // An admitted client after them reaches the target: the denied ones never did.
  EXPECT_TRUE(echoFrom("127.0.0.3", port_));
  EXPECT_EQ(echo_.accepted(), 2);
  const Json task = listed(id);
  EXPECT_EQ(task["denyList"], Json({"127.0.0.2", "127.0.0.4/32"}));
  EXPECT_FALSE(task.contains("allowList"));
  EXPECT_EQ(task["accessRefused"], 3);
  const auto metrics = panel_->request("GET", "/metrics");
  ASSERT_TRUE(metrics);
  const std::string series = "portfwd_task_access_refusals_total{task=\"" + id + "\"";
  const auto at = metrics->body.find(series);
  ASSERT_NE(at, std::string::npos) << metrics->body;
  const std::string line = metrics->body.substr(at, metrics->body.find('\n', at) - at);
  EXPECT_TRUE(line.ends_with("} 3")) << line;
}

// Catches a denied UDP client that gets a session (and its datagrams to the target), an allow
// list that lets others in, and an admitted client's session refused.
TEST_F(AccessListApiTest, DeniedUdpDatagramNeverReachesTheTarget) {
  if (!udpSourcesShow()) GTEST_SKIP() << "UDP senders on loopback all show as 127.0.0.1 here";
  test::UdpEcho target;
  const std::string id = startTask(target.address(), {{"allowList", {"127.0.0.1", "127.0.0.3"}}});
  int denied = boundSocket(SOCK_DGRAM, "127.0.0.2");
  int admitted = test::udpClient();
  ASSERT_GE(denied, 0);
  ASSERT_GE(admitted, 0);
  const sockaddr_in to = loopbackAddress("127.0.0.1", port_);
  for (int i = 0; i < 5; ++i) {
    ::sendto(denied, "no", 2, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  ::sendto(admitted, "yes", 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  EXPECT_EQ(test::udpReceive(admitted), "yes");
  ASSERT_TRUE(waitRefused(id, 5));
  EXPECT_EQ(target.received(), 1);
  EXPECT_EQ(listed(id)["udpConnections"], 1);
  test::setTimeouts(denied, 200);
  EXPECT_EQ(test::udpReceive(denied), "");
  test::closeSocket(denied);
  test::closeSocket(admitted);
}

// Catches a refusal logged once per connection, a burst whose last count is never told, and a
// line without the count or the last refused address.
TEST_F(AccessListApiTest, RefusalsLogOnceASecondWithCountAndLastAddress) {
  const std::string id = startTask(echo_.address(), {{"denyList", {"127.0.0.2", "127.0.0.4"}}});
  constexpr int kBurst = 20;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < kBurst; ++i)
    EXPECT_TRUE(resetFrom(i + 1 == kBurst ? "127.0.0.4" : "127.0.0.2", port_));
  const double burstSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_TRUE(waitRefused(id, kBurst));
  // The lines arrive as they are told; their arrival times show their spacing.
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::uint64_t told = 0;
  for (int polls = 0; polls < 500 && told < kBurst; ++polls) {
    const auto lines = refusalLines();
    while (arrivals.size() < lines.size()) arrivals.push_back(std::chrono::steady_clock::now());
    told = 0;
    for (const auto& line : lines) told += line.count;
    std::this_thread::sleep_for(10ms);
  }
  const auto lines = refusalLines();
  ASSERT_EQ(told, static_cast<std::uint64_t>(kBurst));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front().count, 1u);
  EXPECT_EQ(lines.front().last, "127.0.0.2");
  EXPECT_EQ(lines.back().last, "127.0.0.4");
  // One line a second at most: the first at once, then one per second the burst lasted.
  EXPECT_LE(lines.size(), 2u + static_cast<std::size_t>(burstSeconds));
  for (std::size_t i = 2; i < arrivals.size(); ++i) EXPECT_GE(arrivals[i] - arrivals[i - 1], 900ms);
}

// Catches an edit of the lists that restarts the task or drops its connections, or that a
// running task does not take for its next clients.
TEST_F(AccessListApiTest, LiveEditAppliesToNewClientsOnly) {
  const std::string id = startTask(echo_.address(), Json::object());
  int open = connectFrom("127.0.0.3", port_);
  ASSERT_GE(open, 0);
  ASSERT_TRUE(echoes(open, 256 * 1024, 1));

  struct Step {
    const char* name;
    Json lists;
    std::vector<std::pair<const char*, bool>> clients;  // source, admitted
  };
  const Step steps[] = {
      {"deny the open relay's address",
       {{"denyList", {"127.0.0.3"}}},
       {{"127.0.0.3", false}, {"127.0.0.5", true}}},
      {"allow one other address",
       {{"allowList", {"127.0.0.5/32"}}, {"denyList", Json::array()}},
       {{"127.0.0.5", true}, {"127.0.0.6", false}}},
      {"lists emptied", {{"allowList", Json::array()}}, {{"127.0.0.6", true}, {"127.0.0.3", true}}},
  };
  std::uint64_t refusals = 0;
  unsigned seed = 2;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const Json answer = update(id, echo_.address(), step.lists);
    EXPECT_EQ(answer["message"], "任务更新成功") << answer.dump();
    EXPECT_EQ(listed(id)["status"], "running");
    for (const auto& [source, admitted] : step.clients) {
      SCOPED_TRACE(source);
      if (admitted) {
        EXPECT_TRUE(echoFrom(source, port_));
      } else {
        EXPECT_TRUE(resetFrom(source, port_));
        ++refusals;
      }
    }
    EXPECT_TRUE(echoes(open, 256 * 1024, seed++)) << "the open relay keeps flowing";
  }
  EXPECT_TRUE(waitRefused(id, refusals));
  const Json task = listed(id);
  EXPECT_FALSE(task.contains("allowList"));
  EXPECT_FALSE(task.contains("denyList"));
  test::closeSocket(open);
}

// Catches a bad entry or too long a list taken (and then matching nothing or everything), a
// refusal that does not name the entry, a refused edit that changes the task, and entries not
// trimmed or reordered.
TEST_F(AccessListApiTest, BadListsAreRefusedWithTheEntry) {
  const std::string id =
      startTask(echo_.address(), {{"allowList", {" 10.0.0.0/8 ", "192.0.2.7", "2001:db8::/32"}}});
  EXPECT_EQ(listed(id)["allowList"], Json({"10.0.0.0/8", "192.0.2.7", "2001:db8::/32"}));
  std::vector<std::string> tooMany(10001, "10.0.0.1");
  struct Case {
    const char* name;
    Json lists;
    std::string message;
  };
  const Case cases[] = {
      {"no address", {{"denyList", {"10.0.0.1", "example.com"}}}, "访问列表条目无效: example.com"},
      {"prefix too long", {{"allowList", {"10.0.0.0/33"}}}, "访问列表条目无效: 10.0.0.0/33"},
      {"v6 prefix too long", {{"denyList", {"::/129"}}}, "访问列表条目无效: ::/129"},
      {"empty entry", {{"denyList", {" "}}}, "访问列表条目无效: "},
      {"too many", {{"denyList", tooMany}}, "访问列表条目过多: 10001 条（每个列表最多 10000 条）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json add = {{"name", "bad"},
                {"listenPort", std::to_string(test::freeTcpUdpPort())},
                {"targetAddr", echo_.address()}};
    add.update(c.lists);
    const Json added = post("/api/task/add", add);
    EXPECT_EQ(added["success"], false);
    EXPECT_EQ(added["message"], c.message);
    const Json edited = update(id, echo_.address(), c.lists);
    EXPECT_EQ(edited["success"], false);
    EXPECT_EQ(edited["message"], c.message);
    Json entry = add;
    const Json batch = post("/api/task/batch", {{"tasks", {entry}}});
    EXPECT_EQ(batch["data"]["added"], nullptr) << batch.dump();
  }
  EXPECT_EQ(panel_->call("GET", "/api/tasks")["data"].size(), 1u);
  const Json task = listed(id);
  EXPECT_EQ(task["status"], "running");
  EXPECT_EQ(task["allowList"].size(), 3u);
  EXPECT_FALSE(task.contains("denyList"));
}

}  // namespace
}  // namespace pf
