/*
 * Encodes one hand-filled snapshot to text and checks the result from three sides: how lines group
 * into families, which value each series carries, and, outside Windows, what promtool says. No
 * panel or engine runs, so a failure points at the encoder or at the figures set here. The tests
 * share the same snapshot builder, so changing a number in it means changing the expected value in
 * the table of series too.
 */
#include "api/metrics_text.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "common/atomic_file.h"
#include "prometheus_sample.h"
#include "test_support.h"
#ifndef _WIN32
#include "command_output.h"
#endif

namespace pf {
namespace {

using test::sampleOf;

// A snapshot a test fills by hand: two tasks, the first one running with two targets.
MetricsSnapshot handMadeSnapshot() {
  MetricsSnapshot s;
  s.process = TrafficTotals{.bytesIn = 10, .bytesOut = 20, .tcpConnections = 3, .udpSessions = 4};
  s.openTcp = 2;
  TaskMetrics& web = s.tasks.emplace_back();
  web.info.ID = "a1";
  // Holds a quote, a backslash and a newline, the three characters a label value must escape.
  web.info.Name = "网站 \"主\" \\ 站\n二";
  web.info.ListenPort = "8080";
  web.info.Status = TaskStatus::Running;
  web.info.TCPConnections = 2;
  web.totals = TrafficTotals{.bytesIn = 10, .bytesOut = 20, .tcpConnections = 3, .udpSessions = 4};
  web.limitRefusals = 5;
  web.dialFailures = 6;
  web.clientCapRefusals = 8;
  web.info.AccessRefused = 8;
  web.info.UdpSessionRefused = 9;
  // One dial in the first slot and one in the slot past the last bound. Buckets are cumulative, so
  // le="0.0005" and le="5" both read 1 and le="+Inf" reads 2; the sum of 7000300 microseconds
  // becomes 7.0003 seconds.
  web.dialCounts[0] = 1;
  web.dialCounts[DialTimes::kBoundsMicros.size()] = 1;
  web.dialSumMicros = 7000300;
  web.targets = {{"127.0.0.1:81", true}, {"backend:82", false}};
  web.info.Limits.quotaBytes = 1000;
  web.info.QuotaUsed = 400;
  web.expiresAtSeconds = 1798732800;
  // Finish with web before this call: in a vector, growth can leave that reference dangling. The
  // second task keeps its defaults, so it shows what is written as 0 and what is left out.
  TaskMetrics& idle = s.tasks.emplace_back();
  idle.info.ID = "b2";
  idle.info.Name = "idle";
  idle.info.ListenPort = "9090";
  return s;
}

// Catches families written twice or with their samples apart (Prometheus then drops the
// scrape), a family without HELP and TYPE, and task labels missing from a family's samples.
TEST(MetricsText, EachFamilyOnceWithAllItsSamplesTogether) {
  const std::string text = encodeMetrics(handMadeSnapshot(), ProcessFacts{"2.1.0", 1767225600.5});
  std::map<std::string, int> helps, types;
  std::set<std::string> closed;
  std::string current;
  std::istringstream lines(text);
  // A newline left raw in the task name would split a sample here, and its tail would fail the
  // family comparison.
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, second, name;
    words >> first;
    if (first == "#") {
      words >> second >> name;
      (second == "HELP" ? helps : types)[name]++;
      // HELP and TYPE of one family both pass here; only the first of them changes current and
      // closes the family before it.
      if (name != current) {
        if (!current.empty()) closed.insert(current);
        EXPECT_FALSE(closed.contains(name)) << name << " opened twice";
        current = name;
      }
      continue;
    }
    // Cutting at whitespace may end the first word inside the name label, but the family and the
    // leading task label come before that.
    std::string family = first.substr(0, first.find('{'));
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      // Histogram samples carry a suffix their HELP line lacks:
      // portfwd_task_dial_duration_seconds_bucket counts as portfwd_task_dial_duration_seconds.
      if (current.ends_with("_seconds") && family == current + suffix) family = current;
    }
    EXPECT_EQ(family, current) << line;
    if (family.starts_with("portfwd_task_")) {
      EXPECT_NE(first.find("{task=\""), std::string::npos) << line;
    }
  }
  // Without this, empty output would pass the loop and the size comparison.
  EXPECT_FALSE(helps.empty());
  for (const auto& [name, count] : helps) {
    EXPECT_EQ(count, 1) << name;
    // A missing TYPE reads as 0 and fails here; a TYPE without HELP makes the sizes below differ.
    EXPECT_EQ(types[name], 1) << name;
  }
  EXPECT_EQ(helps.size(), types.size());
}

// Catches the figures of one task landing in another's labels, target health for a stopped task,
// gauges and counters swapped, dial times in the wrong unit, and quota or expiry figures shown
// for a task that has neither.
TEST(MetricsText, EveryFigureUnderItsTask) {
  const std::string text = encodeMetrics(handMadeSnapshot(), ProcessFacts{"2.1.0", 1767225600.5});
  // Raw strings, so \n is a backslash and an n, as the scrape must spell it. Label order matters
  // too, since a series is looked up by its whole text.
  const std::string web = R"(task="a1",name="网站 \"主\" \\ 站\n二",port="8080")";
  const std::string idle = R"(task="b2",name="idle",port="9090")";
  const struct {
    std::string series;
    double value;
  } cases[] = {
      {R"(portfwd_process_start_time_seconds)", 1767225600.5},
      {R"(portfwd_bytes_total{direction="out"})", 20},
      {R"(portfwd_connections_total{protocol="udp"})", 4},
      {R"(portfwd_active_connections{protocol="tcp"})", 2},
      {"portfwd_task_running{" + web + "}", 1},
      {"portfwd_task_running{" + idle + "}", 0},
      {"portfwd_task_bytes_total{" + web + R"(,direction="in"})", 10},
      {"portfwd_task_bytes_total{" + idle + R"(,direction="out"})", 0},
      {"portfwd_task_connections_total{" + web + R"(,protocol="tcp"})", 3},
      {"portfwd_task_active_connections{" + web + R"(,protocol="tcp"})", 2},
      {"portfwd_task_active_connections{" + web + R"(,protocol="udp"})", 0},
      {"portfwd_task_limit_refusals_total{" + web + "}", 5},
      {"portfwd_task_dial_failures_total{" + web + "}", 6},
      {"portfwd_task_dial_duration_seconds_bucket{" + web + R"(,le="0.0005"})", 1},
      {"portfwd_task_dial_duration_seconds_bucket{" + web + R"(,le="5"})", 1},
      {"portfwd_task_dial_duration_seconds_bucket{" + web + R"(,le="+Inf"})", 2},
      {"portfwd_task_dial_duration_seconds_sum{" + web + "}", 7.0003},
      {"portfwd_task_dial_duration_seconds_count{" + idle + "}", 0},
      {"portfwd_task_target_up{" + web + R"(,target="127.0.0.1:81"})", 1},
      {"portfwd_task_target_up{" + web + R"(,target="backend:82"})", 0},
      {"portfwd_task_quota_bytes{" + web + "}", 1000},
      {"portfwd_task_quota_used_bytes{" + web + "}", 400},
      {"portfwd_task_quota_used_bytes{" + idle + "}", 0},
      {"portfwd_task_expiry_timestamp_seconds{" + web + "}", 1798732800},
      {"portfwd_task_client_cap_refusals_total{" + web + "}", 8},
      {"portfwd_task_client_cap_refusals_total{" + idle + "}", 0},
      {"portfwd_task_access_refusals_total{" + web + "}", 8},
      {"portfwd_task_access_refusals_total{" + idle + "}", 0},
      {"portfwd_task_udp_session_refusals_total{" + web + "}", 9},
      {"portfwd_task_udp_session_refusals_total{" + idle + "}", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(sampleOf(text, c.series), c.value) << c.series;
  // The brace stays open so that a series with further labels is found as well. Used quota is
  // still written, as 0, for a task without a quota; only the limit is absent.
  EXPECT_EQ(text.find("portfwd_task_target_up{" + idle), std::string::npos);
  EXPECT_EQ(text.find("portfwd_task_quota_bytes{" + idle), std::string::npos);
  EXPECT_EQ(text.find("portfwd_task_expiry_timestamp_seconds{" + idle), std::string::npos);
}

#ifndef _WIN32
// Catches text that the Prometheus project's own checker refuses or lints (names, units, HELP,
// escapes), on a scrape with a task name that needs every escape.
TEST(MetricsText, PromtoolFindsNothingToLint) {
  if (test::runCommand("promtool --version").exitCode != 0)
    GTEST_SKIP() << "promtool is not installed";
  test::TempDir dir;
  // A true result means the write failed, and promtool would have nothing to read.
  ASSERT_FALSE(
      writeFileAtomically(dir / "metrics.txt", encodeMetrics(handMadeSnapshot(), {"2.1.0", 1.5})));
  const auto checked =
      test::runCommand("promtool check metrics < " + (dir / "metrics.txt").string());
  EXPECT_EQ(checked.exitCode, 0) << checked.text;
  // Checked besides the exit code, so a message printed with exit 0 fails as well.
  EXPECT_EQ(checked.text, "");
}
#endif

}  // namespace
}  // namespace pf
