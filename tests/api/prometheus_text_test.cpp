#include "api/prometheus_text.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace pf {
namespace {

// Catches label values that end early or break a line (a quote, a backslash or a line feed
// in a task's name), and UTF-8 names mangled by escaping byte by byte.
TEST(PrometheusText, LabelValuesAreEscaped) {
  const struct {
    const char* what;
    std::string_view value;
    std::string_view written;
  } cases[] = {
      {"plain", "web", "web"},
      {"empty", "", ""},
      {"quote", "say \"hi\"", "say \\\"hi\\\""},
      {"backslash", "C:\\ports", "C:\\\\ports"},
      {"backslash before quote", "\\\"", "\\\\\\\""},
      {"line feed", "one\ntwo", "one\\ntwo"},
      {"carriage return and tab pass", "a\r\tb", "a\r\tb"},
      {"Chinese and emoji pass as UTF-8", "网站 🚀", "网站 🚀"},
      {"trailing backslash", "end\\", "end\\\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    appendLabelValue(out, c.value);
    EXPECT_EQ(out, c.written);
  }
}

// Catches values Prometheus cannot parse (inf, nan, a locale's comma) or that lose digits.
TEST(PrometheusText, SampleValuesReadBack) {
  const struct {
    double value;
    std::string_view written;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {0.0005, "0.0005"},
      {2.5, "2.5"},
      {1767225600.123, "1767225600.123"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendSampleValue(out, c.value);
    EXPECT_EQ(out, c.written) << c.value;
  }
}

// Catches a family without its HELP and TYPE lines, HELP text whose line feed starts a new line,
// samples whose labels lose their commas or braces, and 64-bit counters cut to 32 bits.
TEST(PrometheusText, FamiliesAndSamplesAsTheFormatSpellsThem) {
  PrometheusText out(0);
  PrometheusLabels task;
  task.add("task", "7").add("name", "a\"b");
  const PrometheusLabels none;
  out.family("portfwd_x_total", PrometheusText::Type::Counter, "Line one\nline two \\ end.");
  out.sample("portfwd_x_total", none, {}, std::uint64_t{0});
  out.sample("portfwd_x_total", none, {{"direction", "in"}}, std::uint64_t{18446744073709551615u});
  out.sample("portfwd_x_total", task, {}, std::uint64_t{5});
  out.sample("portfwd_x_total", task, {{"direction", "out"}, {"protocol", "t\ncp"}},
             std::uint64_t{6});
  out.family("portfwd_y", PrometheusText::Type::Gauge, "Y.");
  out.sample("portfwd_y", task, {}, 0.25);
  EXPECT_EQ(out.take(),
            "# HELP portfwd_x_total Line one\\nline two \\\\ end.\n"
            "# TYPE portfwd_x_total counter\n"
            "portfwd_x_total 0\n"
            "portfwd_x_total{direction=\"in\"} 18446744073709551615\n"
            "portfwd_x_total{task=\"7\",name=\"a\\\"b\"} 5\n"
            "portfwd_x_total{task=\"7\",name=\"a\\\"b\",direction=\"out\",protocol=\"t\\ncp\"} 6\n"
            "# HELP portfwd_y Y.\n"
            "# TYPE portfwd_y gauge\n"
            "portfwd_y{task=\"7\",name=\"a\\\"b\"} 0.25\n");
}

// Catches histogram buckets written per bucket instead of cumulatively, a missing "+Inf"
// bucket or one that leaves out the dials above the last bound, and a `_count` that differs
// from the "+Inf" bucket.
TEST(PrometheusText, HistogramBucketsAreCumulativeUpToInf) {
  constexpr std::array<double, 3> bounds{0.001, 0.5, 5};
  const struct {
    const char* what;
    std::vector<std::uint64_t> counts;
    double sum;
    std::string_view written;
  } cases[] = {
      {"no dial yet",
       {0, 0, 0, 0},
       0,
       "h_bucket{task=\"1\",le=\"0.001\"} 0\nh_bucket{task=\"1\",le=\"0.5\"} "
       "0\nh_bucket{task=\"1\",le=\"5\"} 0\n"
       "h_bucket{task=\"1\",le=\"+Inf\"} 0\nh_sum{task=\"1\"} 0\nh_count{task=\"1\"} 0\n"},
      {"every bucket",
       {1, 2, 3, 4},
       41.5,
       "h_bucket{task=\"1\",le=\"0.001\"} 1\nh_bucket{task=\"1\",le=\"0.5\"} "
       "3\nh_bucket{task=\"1\",le=\"5\"} 6\n"
       "h_bucket{task=\"1\",le=\"+Inf\"} 10\nh_sum{task=\"1\"} 41.5\nh_count{task=\"1\"} 10\n"},
      {"only above the last bound",
       {0, 0, 0, 2},
       12,
       "h_bucket{task=\"1\",le=\"0.001\"} 0\nh_bucket{task=\"1\",le=\"0.5\"} "
       "0\nh_bucket{task=\"1\",le=\"5\"} 0\n"
       "h_bucket{task=\"1\",le=\"+Inf\"} 2\nh_sum{task=\"1\"} 12\nh_count{task=\"1\"} 2\n"},
      {"counts short of the bounds",
       {4},
       0.002,
       "h_bucket{task=\"1\",le=\"0.001\"} 4\nh_bucket{task=\"1\",le=\"0.5\"} "
       "4\nh_bucket{task=\"1\",le=\"5\"} 4\n"
       "h_bucket{task=\"1\",le=\"+Inf\"} 4\nh_sum{task=\"1\"} 0.002\nh_count{task=\"1\"} 4\n"},
  };
  PrometheusLabels task;
  task.add("task", "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PrometheusText out(0);
    out.histogram("h", task, bounds, c.counts, c.sum);
    EXPECT_EQ(out.take(), c.written);
  }
  PrometheusText unlabelled(0);
  unlabelled.histogram("h", PrometheusLabels{}, std::array<double, 1>{1},
                       std::vector<std::uint64_t>{1, 1}, 3);
  EXPECT_EQ(unlabelled.take(),
            "h_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 3\nh_count 2\n");
}

}  // namespace
}  // namespace pf
