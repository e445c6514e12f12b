/*
 * Writes metrics text by appending to one string. A caller opens a family, then adds its samples
 * or histograms; nothing here checks that order or that the names match. Both sample overloads and
 * histogram start their lines with beginSample, which joins the ready-made shared labels with the
 * extra ones, and then add the value and the line feed themselves. Label values are escaped where
 * they are appended, names never are.
 */
#include "api/prometheus_text.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

namespace pf {

namespace {

const char* typeText(PrometheusText::Type type) {
  switch (type) {
    case PrometheusText::Type::Counter:
      return "counter";
    case PrometheusText::Type::Gauge:
      return "gauge";
    case PrometheusText::Type::Histogram:
      return "histogram";
  }
  // Reached only by a value outside the enumerators; without a default case the compiler can warn
  // when a new Type is not handled above.
  return "untyped";
}

// Backslash and line feed escaped; the quote too in a label value, where it would end the value.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void appendLabel(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += "=\"";
  appendLabelValue(out, value);
  out += '"';
}

}  // namespace

void appendLabelValue(std::string& out, std::string_view value) { appendEscaped(out, value, true); }

void appendSampleValue(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    // Without a precision, fmt writes the shortest digits that read back as the same double, so
    // 0.1 stays "0.1".
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

PrometheusLabels& PrometheusLabels::add(std::string_view name, std::string_view value) {
  if (!text_.empty()) text_ += ',';
  appendLabel(text_, name, value);
  return *this;
}

PrometheusText::PrometheusText(std::size_t reserveBytes) { out_.reserve(reserveBytes); }

void PrometheusText::family(std::string_view name, Type type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += typeText(type);
  out_ += '\n';
}

void PrometheusText::beginSample(std::string_view name, std::string_view suffix,
                                 const PrometheusLabels& labels,
                                 std::initializer_list<Label> extra) {
  out_ += name;
  out_ += suffix;
  // With no labels at all the braces are left out, giving `name 5` instead of `name{} 5`.
  if (labels.text().empty() && extra.size() == 0) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  out_ += labels.text();
  // A comma goes before the first extra label only when shared labels precede it.
  bool first = labels.text().empty();
  for (const Label& label : extra) {
    if (!first) out_ += ',';
    first = false;
    appendLabel(out_, label.name, label.value);
  }
  out_ += "} ";
}

void PrometheusText::sample(std::string_view name, const PrometheusLabels& labels,
                            std::initializer_list<Label> extra, std::uint64_t value) {
  beginSample(name, "", labels, extra);
  fmt::format_to(std::back_inserter(out_), "{}\n", value);
}

void PrometheusText::sample(std::string_view name, const PrometheusLabels& labels,
                            std::initializer_list<Label> extra, double value) {
  beginSample(name, "", labels, extra);
  appendSampleValue(out_, value);
  out_ += '\n';
}

void PrometheusText::histogram(std::string_view name, const PrometheusLabels& labels,
                               std::span<const double> bounds,
                               std::span<const std::uint64_t> counts, double sum) {
  // Each bucket line counts everything up to its bound: bounds 0.1 and 1 with counts 2, 3, 1 give
  // 2, 5 and, for +Inf, 6.
  std::uint64_t cumulative = 0;
  std::string le;
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (i < counts.size()) cumulative += counts[i];
    le.clear();
    appendSampleValue(le, bounds[i]);
    beginSample(name, "_bucket", labels, {{"le", le}});
    fmt::format_to(std::back_inserter(out_), "{}\n", cumulative);
  }
  // Adds the counts above the last bound. The +Inf bucket and _count both print this final total,
  // as the format requires them to be equal.
  for (std::size_t i = bounds.size(); i < counts.size(); ++i) cumulative += counts[i];
  beginSample(name, "_bucket", labels, {{"le", "+Inf"}});
  fmt::format_to(std::back_inserter(out_), "{}\n", cumulative);
  beginSample(name, "_sum", labels, {});
  appendSampleValue(out_, sum);
  out_ += '\n';
  beginSample(name, "_count", labels, {});
  fmt::format_to(std::back_inserter(out_), "{}\n", cumulative);
}

}  // namespace pf
