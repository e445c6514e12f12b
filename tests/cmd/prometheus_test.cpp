#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/gateway_process.h"
#include "cmd/operator_client.h"
#include "cmd/prometheus_server.h"
#include "command_output.h"
#include "common/atomic_file.h"
#include "forward/loopback.h"
#include "prometheus_sample.h"
#include "test_support.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using test::freePort;
using test::GatewayProcess;
using test::OperatorClient;
using test::sampleOf;

// A task name that needs every escape of a label value, in the operator's own script.
const std::string kTrickyName = "网站 \"一号\" \\ 站";
const std::string kTrickyLabel = R"(name="网站 \"一号\" \\ 站")";

// The real binary in its own folder with a task forwarding to an echo target, logged in, and
// an API token made for scrapes.
class MetricsGateway {
 public:
  MetricsGateway()
      : panelPort_(freePort()),
        written_(test::writeEmptyTaskFile(dir_.path(), panelPort_)),
        gateway_(dir_.path()),
        op_(panelPort_) {
    EXPECT_FALSE(written_);
    EXPECT_TRUE(gateway_.waitForOutput("📱 本地访问"));
    EXPECT_TRUE(test::waitFor([&] { return !op_.call("GET", "/api/auth/check").is_null(); }));
    EXPECT_EQ(op_.call("POST", "/api/auth/login", R"({"password":"s3cret"})")["message"],
              "登录成功");
    auto made = op_.call("POST", "/api/tokens/create", R"({"name":"prometheus"})");
    EXPECT_EQ(made["success"], true) << made.dump();
    token_ = made["data"].value("token", "");
    tokenId_ = made["data"].value("id", "");
    auto added = op_.call("POST", "/api/task/add",
                          nlohmann::json{{"name", kTrickyName},
                                         {"listenPort", std::to_string(listen_)},
                                         {"targetAddr", target_.address()}}
                              .dump());
    EXPECT_EQ(added["success"], true) << added.dump();
    id_ = added["data"].value("id", "");
    EXPECT_EQ(op_.call("POST", "/api/task/start", nlohmann::json{{"id", id_}}.dump())["message"],
              "任务启动成功");
  }
  // One scrape as curl makes it with `authorization` (a header line, or none).
  test::CommandOutput curlScrape(const std::string& authorization) {
    const std::string header = authorization.empty() ? "" : "-H '" + authorization + "' ";
    return test::runCommand("curl -sS " + header +
                            "http://127.0.0.1:" + std::to_string(panelPort_) + "/metrics");
  }
  std::string scrapeWithToken() { return curlScrape("Authorization: Bearer " + token_).text; }
  // The labels of the task's samples as the scrape writes them.
  std::string taskLabels() const {
    return "task=\"" + id_ + "\"," + kTrickyLabel + ",port=\"" + std::to_string(listen_) + "\"";
  }
  bool revokeToken() {
    return op_.call("POST", "/api/tokens/revoke",
                    nlohmann::json{{"id", tokenId_}}.dump())["message"] == "令牌已撤销";
  }

  test::TempDir& dir() { return dir_; }
  std::uint16_t panelPort() const { return panelPort_; }
  std::uint16_t listenPort() const { return listen_; }
  const std::string& token() const { return token_; }
  const std::string& id() const { return id_; }
  const std::string& targetAddress() const { return targetAddress_; }
  GatewayProcess& process() { return gateway_; }

 private:
  test::TempDir dir_;
  std::uint16_t panelPort_;
  Failure written_;
  test::TcpServer target_{test::echo};
  std::string targetAddress_ = target_.address();
  std::uint16_t listen_ = freePort();
  GatewayProcess gateway_;
  OperatorClient op_;
  std::string token_, tokenId_, id_;
};

// Catches byte counters of the real binary that miss or double what went through a task, a
// scrape let in without a session or token, and a revoked token still taken.
TEST(PrometheusScrape, RealBinaryCountsWhatWasSent) {
  MetricsGateway gateway;
  ASSERT_FALSE(gateway.token().empty());
  ASSERT_TRUE(test::echoThrough(gateway.listenPort(), 123457));
  ASSERT_TRUE(test::echoThrough(gateway.listenPort(), 11));
  const std::string labels = gateway.taskLabels();
  const std::string bytesIn = "portfwd_task_bytes_total{" + labels + ",direction=\"in\"}";
  const std::string bytesOut = "portfwd_task_bytes_total{" + labels + ",direction=\"out\"}";
  std::string text;
  // The relays count a write when it is done, a moment after the echo reached the client.
  EXPECT_TRUE(test::waitFor(
      [&] {
        text = gateway.scrapeWithToken();
        return sampleOf(text, bytesIn) == 123468 && sampleOf(text, bytesOut) == 123468;
      },
      10s))
      << text;
  EXPECT_EQ(sampleOf(text, R"(portfwd_bytes_total{direction="in"})"), 123468);
  EXPECT_EQ(sampleOf(text, "portfwd_task_connections_total{" + labels + ",protocol=\"tcp\"}"), 2);
  EXPECT_EQ(sampleOf(text, "portfwd_task_running{" + labels + "}"), 1);
  EXPECT_EQ(sampleOf(text, "portfwd_task_dial_duration_seconds_count{" + labels + "}"), 2);
  EXPECT_EQ(sampleOf(text, "portfwd_task_dial_failures_total{" + labels + "}"), 0);
  EXPECT_EQ(sampleOf(text, "portfwd_task_target_up{" + labels + ",target=\"" +
                               gateway.targetAddress() + "\"}"),
            1);
  EXPECT_GT(sampleOf(text, "portfwd_process_start_time_seconds"), 1.7e9);

  // Unauthenticated: sent to the login page like "/"; a wrong scheme is no token.
  for (const std::string& authorization :
       {std::string(), std::string("Authorization: Basic dTpw")}) {
    SCOPED_TRACE(authorization);
    const auto status =
        test::runCommand("curl -sS -o /dev/null -w '%{http_code} %{redirect_url}' " +
                         (authorization.empty() ? "" : "-H '" + authorization + "' ") +
                         "http://127.0.0.1:" + std::to_string(gateway.panelPort()) + "/metrics");
    EXPECT_EQ(status.text,
              "302 http://127.0.0.1:" + std::to_string(gateway.panelPort()) + "/login");
  }
  ASSERT_TRUE(gateway.revokeToken());
  const auto revoked = gateway.curlScrape("Authorization: Bearer " + gateway.token());
  EXPECT_EQ(nlohmann::json::parse(revoked.text, nullptr, false),
            (nlohmann::json{{"success", false}, {"message", "令牌无效"}}))
      << revoked.text;
}

// Catches a real scrape that the Prometheus project's own checker refuses or lints: names,
// units, HELP and TYPE lines, the escapes of a task name that needs them all.
TEST(PrometheusScrape, RealScrapePassesPromtool) {
  if (test::runCommand("promtool --version").exitCode != 0)
    GTEST_SKIP() << "promtool is not installed";
  MetricsGateway gateway;
  ASSERT_TRUE(test::echoThrough(gateway.listenPort(), 1000));
  const std::string text = gateway.scrapeWithToken();
  ASSERT_NE(text.find("portfwd_task_bytes_total{" + gateway.taskLabels()), std::string::npos)
      << text;
  ASSERT_FALSE(writeFileAtomically(gateway.dir() / "scrape.txt", text));
  const auto checked =
      test::runCommand("promtool check metrics < " + (gateway.dir() / "scrape.txt").string());
  EXPECT_EQ(checked.exitCode, 0) << checked.text;
  EXPECT_EQ(checked.text, "");
}

// The answer of a query to the server's HTTP API; null when it gave none.
nlohmann::json queryPrometheus(std::uint16_t port, const std::string& query) {
  const auto out = test::runCommand("curl -sS -G --data-urlencode 'query=" + query +
                                    "' http://127.0.0.1:" + std::to_string(port) + "/api/v1/query");
  return nlohmann::json::parse(out.text, nullptr, false);
}

// Catches a scrape Prometheus itself cannot take: a token file it cannot use, a content type
// or text it refuses, a byte counter that arrives other than as sent.
TEST(PrometheusScrape, PrometheusServerScrapesTheTaskBytesWithATokenFile) {
  if (!test::PrometheusServer::installed()) GTEST_SKIP() << "prometheus is not installed";
  MetricsGateway gateway;
  ASSERT_FALSE(gateway.token().empty());
  ASSERT_TRUE(test::echoThrough(gateway.listenPort(), 54321));
  test::TempDir serverDir;
  ASSERT_FALSE(writeFileAtomically(serverDir / "token", gateway.token() + "\n"));
  test::PrometheusServer server(serverDir.path(),
                                "127.0.0.1:" + std::to_string(gateway.panelPort()),
                                serverDir / "token", freePort());
  ASSERT_TRUE(server.running());
  const std::string query =
      "portfwd_task_bytes_total{task=\"" + gateway.id() + "\",direction=\"in\"}";
  nlohmann::json answer;
  const bool seen = test::waitFor(
      [&] {
        answer = queryPrometheus(server.port(), query);
        if (!answer.is_object() || answer.value("status", "") != "success") return false;
        const auto& result = answer["data"]["result"];
        return result.is_array() && result.size() == 1 && result[0]["value"][1] == "54321";
      },
      60s);
  auto log = readWholeFile(serverDir / "prometheus.log");
  EXPECT_TRUE(seen) << answer.dump() << "\n" << log.value_or("<no log>");
  if (seen) {
    const auto& metric = answer["data"]["result"][0]["metric"];
    EXPECT_EQ(metric["name"], kTrickyName);
    EXPECT_EQ(metric["port"], std::to_string(gateway.listenPort()));
    EXPECT_EQ(metric["job"], "portfwd");
  }
  const auto up = queryPrometheus(server.port(), "up{job=\"portfwd\"}");
  EXPECT_EQ(up["data"]["result"][0]["value"][1], "1") << up.dump();
  server.stop();
  EXPECT_FALSE(server.running());
}

}  // namespace
}  // namespace pf
