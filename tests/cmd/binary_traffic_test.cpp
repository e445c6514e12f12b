#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/gateway_process.h"
#include "cmd/operator_client.h"
#include "common/atomic_file.h"
#include "forward/loopback.h"
#include "test_support.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using test::freePort;
using test::GatewayProcess;
using test::OperatorClient;

// The real binary in `dir` with a task forwarding to `target`, logged in.
class TrafficGateway {
 public:
  TrafficGateway(const test::TempDir& dir, std::uint16_t panelPort) : gateway_(dir.path()), op_(panelPort) {
    EXPECT_TRUE(gateway_.waitForOutput("📱 本地访问"));
    EXPECT_TRUE(test::waitFor([&] { return !op_.call("GET", "/api/auth/check").is_null(); }));
    EXPECT_EQ(op_.call("POST", "/api/auth/login", R"({"password":"s3cret"})")["message"], "登录成功");
  }
  std::string addTask(std::uint16_t listen, const std::string& target) {
    auto added = op_.call("POST", "/api/task/add",
                          R"({"name":"web","listenPort":")" + std::to_string(listen) + R"(","targetAddr":")" + target +
                              "\"}");
    EXPECT_EQ(added["success"], true) << added.dump();
    return added["data"]["id"];
  }
  std::string command(const char* what, const std::string& id) {
    return op_.call("POST", std::string("/api/task/") + what, R"({"id":")" + id + "\"}")["message"];
  }
  nlohmann::json totals(const std::string& id) { return op_.call("GET", "/api/traffic/totals")["data"]["tasks"][id]; }
  GatewayProcess& process() { return gateway_; }

 private:
  GatewayProcess gateway_;
  OperatorClient op_;
};

// The task's bytes in as the history file holds them; -1 while it holds none.
std::int64_t savedBytesIn(const test::TempDir& dir, const std::string& id) {
  auto text = readWholeFile(dir / "traffic.json");
  if (!text) return -1;
  auto file = nlohmann::json::parse(*text, nullptr, false);
  if (!file.is_object() || !file["tasks"].contains(id)) return -1;
  return file["tasks"][id]["bytesIn"].get<std::int64_t>();
}

// Catches totals that a graceful restart of the real binary loses or a second run zeroes: what
// went through before the restart and after it add up byte for byte.
TEST(BinaryTraffic, TotalsSurviveAGracefulRestart) {
  test::TempDir dir;
  const std::uint16_t panelPort = freePort();
  ASSERT_FALSE(test::writeEmptyTaskFile(dir.path(), panelPort));
  test::TcpServer target(test::echo);
  const std::uint16_t listen = freePort();
  std::string id;
  {
    TrafficGateway gateway(dir, panelPort);
    id = gateway.addTask(listen, target.address());
    ASSERT_EQ(gateway.command("start", id), "任务启动成功");
    ASSERT_TRUE(test::echoThrough(listen, 250000));
    EXPECT_EQ(gateway.process().signalAndWait(SIGTERM, 15s), 0) << gateway.process().err();
  }
  EXPECT_EQ(savedBytesIn(dir, id), 250000);
  TrafficGateway gateway(dir, panelPort);
  EXPECT_EQ(gateway.totals(id)["bytesIn"], 250000);
  ASSERT_EQ(gateway.command("start", id), "任务启动成功");
  ASSERT_TRUE(test::echoThrough(listen, 777));
  // The stop's own sample takes the run's last bytes.
  ASSERT_EQ(gateway.command("stop", id), "任务已停止");
  const auto totals = gateway.totals(id);
  EXPECT_EQ(totals["bytesIn"], 250777);
  EXPECT_EQ(totals["bytesOut"], 250777);
  EXPECT_EQ(totals["tcpConnections"], 2);
  EXPECT_EQ(totals["monthIn"], 250777);
}

// Catches a history written only at shutdown, or less often than a minute: after a kill -9 the
// restarted binary's totals are at most the last interval behind what was sent.
TEST(BinaryTraffic, AKillLosesAtMostTheLastInterval) {
  test::TempDir dir;
  const std::uint16_t panelPort = freePort();
  ASSERT_FALSE(test::writeEmptyTaskFile(dir.path(), panelPort));
  test::TcpServer target(test::echo);
  const std::uint16_t listen = freePort();
  std::string id;
  {
    TrafficGateway gateway(dir, panelPort);
    id = gateway.addTask(listen, target.address());
    ASSERT_EQ(gateway.command("start", id), "任务启动成功");
    ASSERT_TRUE(test::echoThrough(listen, 40000));
    // The first save comes within a minute of the start, without a shutdown.
    ASSERT_TRUE(test::waitFor([&] { return savedBytesIn(dir, id) == 40000; }, 75s)) << savedBytesIn(dir, id);
    ASSERT_TRUE(test::echoThrough(listen, 500));
    // The sampler has these bytes in memory, but the file will not hold them for a minute.
    EXPECT_TRUE(test::waitFor([&] { return gateway.totals(id)["bytesIn"] == 40500; }, 5s));
    gateway.process().signalAndWait(SIGKILL, 15s);
  }
  TrafficGateway gateway(dir, panelPort);
  const std::int64_t restored = gateway.totals(id)["bytesIn"];
  EXPECT_GE(restored, 40000);
  EXPECT_LE(restored, 40500);
}

}  // namespace
}  // namespace pf
