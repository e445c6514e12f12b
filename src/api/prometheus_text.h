#pragma once
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace pf {

// A label set in the text format's spelling (`task="1",name="web"`), its values escaped once.
class PrometheusLabels {
 public:
  PrometheusLabels& add(std::string_view name, std::string_view value);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The Prometheus text exposition format 0.0.4, written in one pass into one buffer: each family
// opens with its HELP and TYPE lines and its samples follow until the next family.
class PrometheusText {
 public:
  enum class Type { Counter, Gauge, Histogram };
  struct Label {
    std::string_view name;
    std::string_view value;
  };
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

  explicit PrometheusText(std::size_t reserveBytes);

  void family(std::string_view name, Type type, std::string_view help);
  // One sample: `name` (a family's, or a histogram's with its suffix), the shared labels, then
  // `extra`.
  void sample(std::string_view name, const PrometheusLabels& labels,
              std::initializer_list<Label> extra, std::uint64_t value);
  void sample(std::string_view name, const PrometheusLabels& labels,
              std::initializer_list<Label> extra, double value);
  // A histogram's `_bucket` lines (cumulative, the last one `le="+Inf"`), `_sum` and `_count`:
  // `counts` holds one count per bound and one above the last, not cumulative.
  void histogram(std::string_view name, const PrometheusLabels& labels,
                 std::span<const double> bounds, std::span<const std::uint64_t> counts, double sum);

  std::string take() { return std::move(out_); }

 private:
  void beginSample(std::string_view name, std::string_view suffix, const PrometheusLabels& labels,
                   std::initializer_list<Label> extra);

  std::string out_;
};

// A label value as the text format writes it between quotes: backslash, quote and line feed
// escaped, everything else (UTF-8 included) as it is.
void appendLabelValue(std::string& out, std::string_view value);
// A sample value: the shortest text that reads back as `value`; "+Inf", "-Inf", "NaN".
void appendSampleValue(std::string& out, double value);

}  // namespace pf
