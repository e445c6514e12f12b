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
#include "cmd/operator_client.h"
#include "cmd/panel_server.h"
#include "common/atomic_file.h"
#include "forward/loopback.h"
#include "tasks/password_hash.h"
#include "http_client.h"
#include "test_support.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using test::freePort;
using test::GatewayProcess;
using test::Launch;
using test::OperatorClient;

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

// Catches any break in the operator's whole round: password, login, add, start, relay, stop,
// edit, delete and moving the panel, all over HTTP against the real binary.
TEST(Binary, OperatorRoundTripOverHttp) {
  test::TempDir dir;
  std::uint16_t panelPort = freePort();
  ASSERT_FALSE(test::writeEmptyTaskFile(dir.path(), panelPort));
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

// The real curl, run with `args` (bounded in time); its standard output, or nullopt when it
// could not run or did not finish.
std::optional<std::string> runCurl(const std::vector<std::string>& args) {
  std::vector<std::string> all{"curl", "-sS", "--max-time", "10"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execvp("curl", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  pollfd p{out[0], POLLIN, 0};
  while (std::chrono::steady_clock::now() < deadline && ::poll(&p, 1, 100) >= 0) {
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // Its output ends a moment before the process does.
  if (!test::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 5s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// A script's call through curl with the token as its only credential.
nlohmann::json curlWithToken(std::uint16_t port, const std::string& token, const std::string& target,
                             const std::string& body = {}) {
  std::vector<std::string> args{"-H", "Authorization: Bearer " + token};
  if (!body.empty()) {
    for (const char* a : {"-H", "Content-Type: application/json", "--data-raw"}) args.emplace_back(a);
    args.push_back(body);
  }
  args.push_back("http://127.0.0.1:" + std::to_string(port) + target);
  auto out = runCurl(args);
  if (!out) return nullptr;
  return nlohmann::json::parse(*out, nullptr, false);
}

// Catches tokens that a real script cannot use against the real process: a task added and
// started with curl and the token alone, a revoked token still taken, a secret written to the
// file, tokens lost over a restart, and wrong tokens that do not count toward the login throttle.
TEST(Binary, ApiTokensDriveTheGatewayWithCurl) {
  test::TempDir dir;
  std::uint16_t panelPort = freePort();
  ASSERT_FALSE(test::writeEmptyTaskFile(dir.path(), panelPort));
  auto gateway = std::make_unique<GatewayProcess>(dir.path());
  ASSERT_TRUE(gateway->waitForOutput("📱 本地访问"));
  OperatorClient op(panelPort);
  ASSERT_TRUE(test::waitFor([&] { return !op.call("GET", "/api/auth/check").is_null(); }));
  ASSERT_EQ(op.call("POST", "/api/auth/login", R"({"password":"s3cret"})")["message"], "登录成功");
  auto made = op.call("POST", "/api/tokens/create", R"({"name":"ci"})");
  ASSERT_EQ(made["success"], true) << made.dump();
  const std::string token = made["data"]["token"];
  auto kept = op.call("POST", "/api/tokens/create", R"({"name":"kept"})");
  const std::string keptToken = kept["data"]["token"];

  test::TcpServer target(test::echo);
  std::uint16_t listen = freePort();
  auto added = curlWithToken(panelPort, token, "/api/task/add",
                             R"({"name":"by-curl","listenPort":")" + std::to_string(listen) + R"(","targetAddr":")" +
                                 target.address() + "\"}");
  ASSERT_EQ(added["success"], true) << added.dump();
  const std::string id = added["data"]["id"];
  EXPECT_EQ(curlWithToken(panelPort, token, "/api/task/start", R"({"id":")" + id + "\"}"),
            (nlohmann::json{{"success", true}, {"message", "任务启动成功"}}));
  int fd = test::connectTcp(listen);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test::sendAll(fd, "via token", 9));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(test::readToEnd(fd), "via token");
  ::close(fd);
  auto listed = curlWithToken(panelPort, token, "/api/tokens");
  ASSERT_EQ(listed["data"].size(), 2u) << listed.dump();
  EXPECT_NE(listed["data"][0]["lastUsed"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(listed["data"][1]["lastUsed"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(listed.dump().find(token), std::string::npos);

  EXPECT_EQ(op.call("POST", "/api/tokens/revoke", nlohmann::json{{"id", made["data"]["id"]}}.dump())["message"],
            "令牌已撤销");
  EXPECT_EQ(curlWithToken(panelPort, token, "/api/tasks"), (nlohmann::json{{"success", false}, {"message", "令牌无效"}}));
  // With the one wrong token above, five from this address: its password logins are shut out.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(curlWithToken(panelPort, token, "/api/tasks")["message"], "令牌无效");
  auto login = runCurl({"-H", "Content-Type: application/json", "--data-raw", R"({"password":"s3cret"})",
                        "http://127.0.0.1:" + std::to_string(panelPort) + "/api/auth/login"});
  ASSERT_TRUE(login);
  EXPECT_EQ(nlohmann::json::parse(*login, nullptr, false)["message"], "登录尝试过多，请稍后再试");
  EXPECT_EQ(curlWithToken(panelPort, keptToken, "/api/tasks")["success"], true);

  EXPECT_EQ(gateway->signalAndWait(SIGTERM, 15s), 0) << gateway->err();
  auto saved = readWholeFile(dir / "tasks.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->find(keptToken), std::string::npos) << "a secret reached the file";
  EXPECT_EQ(saved->find(keptToken.substr(4)), std::string::npos);
  EXPECT_NE(saved->find("\"apiTokens\""), std::string::npos);
  EXPECT_EQ(saved->find("\"ci\""), std::string::npos) << "the revoked token stayed in the file";

  gateway = std::make_unique<GatewayProcess>(dir.path());
  ASSERT_TRUE(gateway->waitForOutput("📱 本地访问"));
  ASSERT_TRUE(test::waitFor([&] { return curlWithToken(panelPort, keptToken, "/api/tasks")["success"] == true; }));
  auto tasks = curlWithToken(panelPort, keptToken, "/api/tasks");
  ASSERT_EQ(tasks["data"].size(), 1u);
  EXPECT_EQ(tasks["data"][0]["name"], "by-curl");
  EXPECT_EQ(curlWithToken(panelPort, token, "/api/tasks")["message"], "令牌无效");
  EXPECT_EQ(gateway->signalAndWait(SIGTERM, 15s), 0) << gateway->err();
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
    ASSERT_FALSE(test::writeEmptyTaskFile(dir.path(), port));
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

// The passwordHash of the task file in `dir`, "" when there is none.
std::string savedPasswordHash(const test::TempDir& dir) {
  auto text = readWholeFile(dir / "tasks.json");
  if (!text) return {};
  return nlohmann::json::parse(*text, nullptr, false).value("passwordHash", "");
}

// One run of the real binary on the task file in `dir`: starts it, logs in with each password in
// turn (expecting each answer), then stops it cleanly; its activity output.
std::string runAndLogIn(const test::TempDir& dir, std::uint16_t port,
                        const std::vector<std::pair<std::string, std::string>>& logins) {
  GatewayProcess gateway(dir.path());
  EXPECT_TRUE(gateway.waitForOutput("📱 本地访问")) << gateway.out() << gateway.err();
  OperatorClient op(port);
  EXPECT_TRUE(test::waitFor([&] { return !op.call("GET", "/api/auth/check").is_null(); }));
  for (const auto& [password, message] : logins) {
    EXPECT_EQ(op.call("POST", "/api/auth/login", nlohmann::json{{"password", password}}.dump())["message"], message)
        << password;
  }
  EXPECT_EQ(gateway.signalAndWait(SIGTERM, 15s), 0) << gateway.err();
  return gateway.out();
}

// Catches a password that does not survive a restart in the new form, an old digest that no
// longer logs in or is not upgraded on disk, a wrong password let in by either form, and two
// gateways storing one password as the same text.
TEST(Binary, StoredPasswordAcrossRestartsInBothForms) {
  test::TempDir fresh, old;
  std::uint16_t freshPort = freePort(), oldPort = freePort();
  ASSERT_FALSE(test::writeEmptyTaskFile(fresh.path(), freshPort));
  ASSERT_FALSE(writeFileAtomically(old / "tasks.json", R"({"tasks":[],"webPort":")" + std::to_string(oldPort) +
                                                         R"(","passwordHash":")" + legacyPasswordDigest("s3cret") + "\"}"));

  runAndLogIn(fresh, freshPort, {{"s3cret", "登录成功"}});
  const std::string stored = savedPasswordHash(fresh);
  EXPECT_EQ(stored.rfind("$scrypt$ln=15,r=8,p=1$", 0), 0u) << stored;
  runAndLogIn(fresh, freshPort, {{"s3cre", "密码错误"}, {"s3cret", "登录成功"}});
  EXPECT_EQ(savedPasswordHash(fresh), stored);

  std::string out = runAndLogIn(old, oldPort, {{"S3cret", "密码错误"}, {"s3cret", "登录成功"}});
  EXPECT_NE(out.find("] 🔐 密码存储已升级\n"), std::string::npos) << out;
  const std::string upgraded = savedPasswordHash(old);
  EXPECT_EQ(upgraded.rfind("$scrypt$ln=15,r=8,p=1$", 0), 0u) << upgraded;
  out = runAndLogIn(old, oldPort, {{"S3cret", "密码错误"}, {"s3cret", "登录成功"}});
  EXPECT_EQ(out.find("密码存储已升级"), std::string::npos) << out;
  EXPECT_EQ(savedPasswordHash(old), upgraded);

  // One password, two gateways: two salts, two texts.
  EXPECT_NE(stored, upgraded);
}

}  // namespace
}  // namespace pf
