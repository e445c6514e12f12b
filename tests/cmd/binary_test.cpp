#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/fd_limit.h"
#include "cmd/gateway_process.h"
#include "cmd/panel_server.h"
#include "common/atomic_file.h"
#include "forward/loopback.h"
#include "http_client.h"
#include "test_support.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using test::freePort;
using test::GatewayProcess;
using test::Launch;

// The default global connection limit (100000) as this host's open-file limit lets it stand.
std::int64_t defaultLimitInForce() {
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0 || own.rlim_max == RLIM_INFINITY) return 100000;
  return descriptorBudget(own.rlim_max, kMaxPanelConnections + kFixedDescriptors, 100000).connections;
}

// Catches a binary that does not start on an empty environment, does not print its configuration and
// banner, does not serve its stored port, or does not leave cleanly with exit code 0 on either signal.
TEST(Binary, StartsServesAndExitsCleanlyOnSignals) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    test::TempDir dir;
    std::uint16_t port = freePort();
    ASSERT_FALSE(writeFileAtomically(
        dir / "tasks.json",
        R"({"tasks":[{"id":"task_1","name":"web","listenPort":"18080","targetAddr":"127.0.0.1:80"}],"webPort":")" +
            std::to_string(port) + "\"}"));
    GatewayProcess gateway(dir.path());
    ASSERT_TRUE(gateway.waitForOutput("📱 本地访问: http://localhost:" + std::to_string(port)))
        << gateway.out() << gateway.err();
    ASSERT_TRUE(test::waitFor([&] { return test::httpRequest(port, test::http::verb::get, "/login").has_value(); }));
    EXPECT_NE(gateway.out().find("] 📂 加载了 1 个任务配置\n"), std::string::npos);
    EXPECT_NE(gateway.out().find("] 🔧 配置加载: TCP缓冲=32KB, UDP缓冲=2048B, 全局连接数上限=" +
                                 std::to_string(defaultLimitInForce()) + "\n"),
              std::string::npos)
        << gateway.out();
    EXPECT_NE(gateway.out().find("] 📡 SSE实时推送: 已启用\n"), std::string::npos);
    EXPECT_NE(gateway.out().find("🚀 端口转发工具 - 多任务管理版本\n"), std::string::npos);
    // No display in an empty environment: the opener says why it did nothing.
    EXPECT_TRUE(gateway.waitForOutput("无法自动打开浏览器: ", 5s)) << gateway.err();

    EXPECT_EQ(gateway.signalAndWait(sig, 15s), 0) << gateway.err();
    EXPECT_NE(gateway.err().find("🛑 收到退出信号，开始优雅关闭..."), std::string::npos);
    EXPECT_NE(gateway.err().find("✅ 优雅关闭完成"), std::string::npos);
    auto saved = readWholeFile(dir / "tasks.json");
    ASSERT_TRUE(saved);
    EXPECT_NE(saved->find("\"id\": \"task_1\""), std::string::npos);
  }
}

// One operator session against the real process, as curl would drive it.
class OperatorClient {
 public:
  explicit OperatorClient(std::uint16_t port) : port_(port) {}
  nlohmann::json call(const std::string& method, const std::string& target, const std::string& body = {}) {
    test::Headers headers{{"X-Requested-With", "XMLHttpRequest"}};
    if (!cookie_.empty()) headers.emplace_back("Cookie", "session=" + cookie_);
    auto r = test::httpRequestWith(port_, method, target, body, headers);
    if (!r) return nullptr;
    std::string setCookie(r->response[test::http::field::set_cookie]);
    if (auto p = setCookie.find("session="); p != std::string::npos && setCookie.find("session=;") == std::string::npos) {
      cookie_ = setCookie.substr(p + 8, setCookie.find(';', p) - p - 8);
    }
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  void setPort(std::uint16_t port) { port_ = port; }

 private:
  std::uint16_t port_;
  std::string cookie_;
};

// Catches any break in the operator's whole round: password, login, add, start, relay, stop,
// edit, delete and moving the panel, all over HTTP against the real binary.
TEST(Binary, OperatorRoundTripOverHttp) {
  test::TempDir dir;
  std::uint16_t panelPort = freePort();
  ASSERT_FALSE(writeFileAtomically(dir / "tasks.json", R"({"tasks":[],"webPort":")" + std::to_string(panelPort) + "\"}"));
  GatewayProcess gateway(dir.path());
  ASSERT_TRUE(gateway.waitForOutput("📱 本地访问"));
  OperatorClient op(panelPort);
  ASSERT_TRUE(test::waitFor([&] { return !op.call("GET", "/api/auth/check").is_null(); }));

  EXPECT_EQ(op.call("GET", "/api/auth/check")["data"]["hasPassword"], false);
  EXPECT_EQ(op.call("GET", "/api/tasks")["message"], "未登录");
  EXPECT_EQ(op.call("POST", "/api/auth/login", R"({"password":"s3cret"})")["message"], "登录成功");
  EXPECT_EQ(op.call("GET", "/api/tasks")["data"], nlohmann::json::array());

  test::TcpServer target(test::echo);
  std::uint16_t listen = freePort();
  auto added = op.call("POST", "/api/task/add",
                       R"({"name":"web","listenPort":")" + std::to_string(listen) + R"(","targetAddr":")" +
                           target.address() + "\"}");
  ASSERT_EQ(added["success"], true) << added.dump();
  std::string id = added["data"]["id"];
  EXPECT_EQ(op.call("POST", "/api/task/start", R"({"id":")" + id + "\"}")["message"], "任务启动成功");

  int fd = test::connectTcp(listen);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test::sendAll(fd, "round trip", 10));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(test::readToEnd(fd), "round trip");
  ::close(fd);

  auto tasks = op.call("GET", "/api/tasks");
  ASSERT_EQ(tasks["data"].size(), 1u);
  EXPECT_EQ(tasks["data"][0]["status"], "running");
  EXPECT_EQ(op.call("POST", "/api/task/stop", R"({"id":")" + id + "\"}")["message"], "任务已停止");
  EXPECT_EQ(op.call("POST", "/api/task/update",
                    R"({"id":")" + id + R"(","name":"web2","listenPort":")" + std::to_string(listen) +
                        R"(","targetAddr":")" + target.address() + "\"}")["message"],
            "任务更新成功");
  EXPECT_EQ(op.call("POST", "/api/task/delete", R"({"id":")" + id + "\"}")["message"], "任务已删除");
  EXPECT_EQ(op.call("GET", "/api/stats")["data"]["taskCount"], 0);

  std::uint16_t newPort = freePort();
  EXPECT_EQ(op.call("POST", "/api/settings/webport", R"({"port":")" + std::to_string(newPort) + "\"}")["success"],
            true);
  op.setPort(newPort);
  EXPECT_TRUE(test::waitFor([&] { return op.call("GET", "/api/stats")["success"] == true; }, 10s));
  EXPECT_EQ(gateway.signalAndWait(SIGTERM, 15s), 0) << gateway.err();
  auto saved = readWholeFile(dir / "tasks.json");
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("\"webPort\": \"" + std::to_string(newPort) + "\""), std::string::npos);
  EXPECT_NE(saved->find("\"passwordHash\": \""), std::string::npos);
}

// Catches a connection limit that the open-file limit cannot carry (relays would fail to accept
// long before the limit refused them), a soft limit left below the hard one, a lowered limit
// the operator is not told about, or a start-up line and statistics that show the setting
// instead of the limit in force.
TEST(Binary, ConnectionLimitFitsTheOpenFileLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  struct Case {
    const char* what;
    rlim_t soft;
    rlim_t hard;
    std::vector<std::string> env;
    int inForce;
    bool lowered;
  };
  // 640 kept for the panel's 512 connections and 128 others, an eighth of the rest for splice
  // pipes, two descriptors per relay: about (limit - 640) * 7 / 16 relays.
  const Case cases[] = {
      {"default setting over 1024 descriptors", 1024, 1024, {}, 168, true},
      {"soft limit raised to the hard one; unlimited setting bounded", 1024, 2048,
       {"PORT_FWD_GLOBAL_MAX_CONNS=0"}, 616, true},
      {"a setting the descriptors allow is kept", 1024, 1024, {"PORT_FWD_GLOBAL_MAX_CONNS=140"}, 140, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < c.hard) {
      ADD_FAILURE() << "this row needs a hard open-file limit of " << c.hard << ", have " << own.rlim_max;
      continue;
    }
    test::TempDir dir;
    std::uint16_t port = freePort();
    ASSERT_FALSE(writeFileAtomically(dir / "tasks.json", R"({"tasks":[],"webPort":")" + std::to_string(port) + "\"}"));
    GatewayProcess gateway(dir.path(), Launch{c.env, rlimit{c.soft, c.hard}});
    ASSERT_TRUE(gateway.waitForOutput("📱 本地访问")) << gateway.out() << gateway.err();
    const std::string warning =
        "⚠️ 打开文件数上限 " + std::to_string(c.hard) + "，全局连接数上限按 " + std::to_string(c.inForce) + " 执行\n";
    EXPECT_EQ(gateway.err().find(warning) != std::string::npos, c.lowered) << gateway.err();
    EXPECT_EQ(gateway.err().find("打开文件数上限") != std::string::npos, c.lowered) << gateway.err();
    EXPECT_NE(gateway.out().find("] 🔧 配置加载: TCP缓冲=32KB, UDP缓冲=2048B, 全局连接数上限=" +
                                 std::to_string(c.inForce) + "\n"),
              std::string::npos)
        << gateway.out();

    OperatorClient op(port);
    ASSERT_TRUE(test::waitFor([&] { return !op.call("GET", "/api/auth/check").is_null(); }));
    ASSERT_EQ(op.call("POST", "/api/auth/login", R"({"password":"s3cret"})")["message"], "登录成功");
    EXPECT_EQ(op.call("GET", "/api/stats")["data"]["maxConns"], c.inForce);
    EXPECT_EQ(gateway.signalAndWait(SIGTERM, 15s), 0) << gateway.err();
  }
}

}  // namespace
}  // namespace pf
