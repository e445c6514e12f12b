#include "api/metrics_handler.h"

#include <gtest/gtest.h>

#include "api/panel_harness.h"
#include "forward/engine_fixture.h"
#include "forward/loopback.h"
#include "prometheus_sample.h"
#include "tasks/idle_task.h"
#include "test_support.h"

namespace pf {
namespace {

using test::PanelHarness;
using test::restoreIdleTask;
using test::sampleOf;

// Catches a route answered without the guard, or by a guard of its own with other answers:
// unauthenticated, a scrape gets what "/" and the API routes get; other methods are refused.
TEST(MetricsRoute, GuardedLikeTheOtherRoutes) {
  PanelHarness panel;
  for (bool script : {false, true}) {
    SCOPED_TRACE(script ? "script request" : "plain request");
    const auto scrape = panel.request("GET", "/metrics", {}, script);
    const auto guarded = panel.request("GET", script ? "/api/stats" : "/", {}, script);
    ASSERT_TRUE(scrape && guarded);
    EXPECT_EQ(scrape->response.result_int(), guarded->response.result_int());
    EXPECT_EQ(scrape->response[http::field::location], guarded->response[http::field::location]);
    EXPECT_EQ(scrape->body, guarded->body);
    EXPECT_EQ(scrape->body.find("portfwd_"), std::string::npos);
  }
  const auto wrongToken = test::httpRequestWith(panel.port(), "GET", "/metrics", {},
                                                {{"Authorization", "Bearer nope"}});
  ASSERT_TRUE(wrongToken);
  EXPECT_EQ(nlohmann::json::parse(wrongToken->body, nullptr, false),
            (nlohmann::json{{"success", false}, {"message", "令牌无效"}}));
  ASSERT_TRUE(panel.login());
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    EXPECT_EQ(panel.call(method, "/metrics"),
              (nlohmann::ordered_json{{"success", false}, {"message", "方法不允许"}}))
        << method;
  }
  const auto scrape = panel.request("GET", "/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->response.result_int(), 200);
  EXPECT_EQ(scrape->response[http::field::content_type],
            "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(sampleOf(scrape->body, "portfwd_build_info{version=\"2.1.0\"}"), 1);
}

// Catches byte counters that lag a sample behind what the relays counted, count the same bytes
// twice once the sampler has taken them, or fall back when a new run zeroes the run's counters.
TEST(MetricsRoute, ByteCountersMatchTheRelaysBetweenSamples) {
  PanelHarness panel;
  auto task = restoreIdleTask(panel.manager(), "t1", "20001");
  TrafficHistory& history = panel.manager().traffic();
  ASSERT_TRUE(panel.login());
  auto bytesIn = [&] {
    const auto scrape = panel.request("GET", "/metrics");
    return scrape
               ? sampleOf(
                     scrape->body,
                     R"(portfwd_task_bytes_total{task="t1",name="name-t1",port="20001",direction="in"})")
               : -2;
  };
  auto processIn = [&] {
    const auto scrape = panel.request("GET", "/metrics");
    return scrape ? sampleOf(scrape->body, R"(portfwd_bytes_total{direction="in"})") : -2;
  };
  // The run's start: sampled, then zeroed.
  history.sampleThenReset(task, [&] { task->traffic()->resetCounters(); });
  EXPECT_EQ(bytesIn(), 0);
  task->traffic()->BytesRecv += 1000;
  EXPECT_EQ(bytesIn(), 1000) << "bytes not yet sampled are missing";
  history.sampleNow();
  EXPECT_EQ(bytesIn(), 1000) << "sampled bytes counted twice";
  task->traffic()->BytesRecv += 234;
  EXPECT_EQ(bytesIn(), 1234);
  EXPECT_EQ(processIn(), 1234);
  // A second run: the last bytes of the first are sampled, the counters start again from zero.
  history.sampleThenReset(task, [&] { task->traffic()->resetCounters(); });
  task->traffic()->BytesRecv += 6;
  EXPECT_EQ(bytesIn(), 1240);
  EXPECT_EQ(processIn(), 1240);
}

class MetricsEngineTest : public test::EngineTest {};

// One scrape through the route's handler, as a session would get it.
std::string scrapeOf(ApiContext& api) {
  HttpRequest get{http::verb::get, "/metrics", 11};
  return handleMetrics(api, RequestContext{get}).response.body();
}

// Catches engine outcomes that never reach the scrape: a client whose dial found no target (on
// the carrier this platform relays with), the target that dial marked down, and a stopped task
// still shown as running or with target health.
TEST_F(MetricsEngineTest, DialFailuresAndTargetHealthReachTheScrape) {
  test::RefusingPort refusing;
  const auto port = test::freeTcpUdpPort();
  addTask("t1", port, {refusing.address()});
  ASSERT_EQ(start("t1"), test::kStartOk);
  const std::string labels = "task=\"t1\",name=\"name-t1\",port=\"" + std::to_string(port) + "\"";
  const std::string failures = "portfwd_task_dial_failures_total{" + labels + "}";
  const std::string targetUp =
      "portfwd_task_target_up{" + labels + ",target=\"" + refusing.address() + "\"}";
  int first = test::connectTcp(port);
  ASSERT_GE(first, 0);
  EXPECT_TRUE(test::sawClose(first));
  test::closeSocket(first);
  std::string text;
  EXPECT_TRUE(test::waitFor([&] {
    text = scrapeOf(*api_);
    return sampleOf(text, failures) == 1;
  })) << text;
  EXPECT_EQ(sampleOf(text, targetUp), 0);
  EXPECT_EQ(sampleOf(text, "portfwd_task_running{" + labels + "}"), 1);
  EXPECT_EQ(sampleOf(text, "portfwd_task_dial_duration_seconds_count{" + labels + "}"), 0);
  EXPECT_EQ(sampleOf(text, "portfwd_task_connections_total{" + labels + ",protocol=\"tcp\"}"), 1);

  ASSERT_EQ(stop("t1"), test::kStopOk);
  text = scrapeOf(*api_);
  EXPECT_EQ(sampleOf(text, "portfwd_task_running{" + labels + "}"), 0);
  EXPECT_EQ(sampleOf(text, targetUp), -1);
  EXPECT_EQ(sampleOf(text, failures), 1) << "a stop must not take back what the task counted";
}

}  // namespace
}  // namespace pf
