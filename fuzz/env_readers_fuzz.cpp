// The settings parsers. The first byte picks the parser, the rest is the variable's text:
//   0: parseInteger against std::from_chars on int64;
//   1: parseDuration against an exact model of its grammar, and against formatDuration;
//   2: parseFlag against its twelve spellings;
//   3: formatDuration of eight bytes read back by parseDuration.
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/time_text.h"
#include "fuzz_support.h"
#include "settings/env_readers.h"

namespace pf {
namespace {

using fuzz::check;

constexpr __int128 kMin = std::numeric_limits<std::int64_t>::min();
constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();

std::string show(std::string_view text, std::optional<std::int64_t> got) {
  return "text [" + std::string(text) + "] gave " + (got ? std::to_string(*got) : std::string("nothing"));
}

std::optional<std::int64_t> count(std::optional<Duration> d) {
  return d ? std::optional(d->count()) : std::nullopt;
}

void checkInteger(std::string_view text) {
  auto got = parseInteger(text);
  // from_chars takes no '+', and a sign is never followed by another.
  std::string_view digits = text;
  bool plus = !digits.empty() && digits[0] == '+';
  if (plus) digits.remove_prefix(1);
  std::optional<std::int64_t> expected;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  bool signAfterPlus = plus && !digits.empty() && digits[0] == '-';
  if (ec == std::errc() && end == digits.data() + digits.size() && !signAfterPlus) expected = value;
  check(got == expected, "parseInteger agrees with from_chars", show(text, got));
}

void checkFlag(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "FALSE", "false", "False"};
  std::optional<bool> expected;
  for (auto t : kTrue) {
    if (text == t) expected = true;
  }
  for (auto f : kFalse) {
    if (text == f) expected = false;
  }
  check(parseFlag(text) == expected, "parseFlag takes exactly its spellings", std::string(text));
}

// The grammar of a duration, valued exactly: whole parts as integers, fractions as rationals.
// `slack` is how far from the exact value the parser may land: a fraction goes through double.
struct ExactDuration {
  bool valid = false;
  bool huge = false;  // beyond any int64, exact value not kept
  __int128 value = 0;
  __int128 slack = 0;
};

std::optional<std::uint64_t> unitNanos(std::string_view unit) {
  static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"ns", 1},          {"us", 1'000},         {"\u00b5s", 1'000},         {"\u03bcs", 1'000},
      {"ms", 1'000'000}, {"s", 1'000'000'000}, {"m", 60'000'000'000ULL}, {"h", 3'600'000'000'000ULL}};
  for (const auto& [name, nanos] : kUnits) {
    if (unit == name) return nanos;
  }
  return std::nullopt;
}

ExactDuration modelDuration(std::string_view s) {
  ExactDuration out;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    out.valid = true;
    return out;
  }
  if (s.empty()) return out;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // Caps that keep the model's arithmetic inside 128 bits: anything past 2^64 is out of range.
  constexpr __int128 kHugeWhole = __int128{1} << 70;
  constexpr __int128 kHuge = __int128{1} << 100;
  __int128 total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    __int128 whole = 0;
    while (i < s.size() && isDigit(s[i])) {
      whole = whole * 10 + (s[i] - '0');
      if (whole > kHugeWhole) whole = kHugeWhole;
      ++i;
    }
    bool hasWhole = i > 0;
    std::string_view fraction;
    if (i < s.size() && s[i] == '.') {
      std::size_t start = ++i;
      while (i < s.size() && isDigit(s[i])) ++i;
      fraction = s.substr(start, i - start);
    }
    if (!hasWhole && fraction.empty()) return out;
    std::size_t unitStart = i;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    auto unit = unitNanos(s.substr(unitStart, i - unitStart));
    if (!unit) return out;
    s.remove_prefix(i);
    __int128 part = whole * static_cast<__int128>(*unit);
    // The fraction's share, truncated to whole nanoseconds: digits past the 19th change it by
    // less than a nanosecond for any unit, so they are left out.
    __int128 numerator = 0, denominator = 1;
    for (std::size_t k = 0; k < fraction.size() && k < 19; ++k) {
      numerator = numerator * 10 + (fraction[k] - '0');
      denominator *= 10;
    }
    part += numerator * static_cast<__int128>(*unit) / denominator;
    if (numerator != 0) out.slack += 2;
    total += part;
    if (total > kHuge) total = kHuge;
  }
  out.valid = true;
  out.value = negative ? -total : total;
  out.huge = total > (__int128{1} << 64);
  return out;
}

void checkDuration(std::string_view text) {
  auto got = parseDuration(text);
  ExactDuration model = modelDuration(text);
  if (!model.valid) {
    check(!got, "parseDuration refuses what the grammar refuses", show(text, count(got)));
    return;
  }
  const __int128 v = model.value;
  if (model.huge || v < kMin - model.slack || v > kMax + model.slack) {
    check(!got, "parseDuration refuses what int64 cannot hold", show(text, count(got)));
    return;
  }
  if (v >= kMin + model.slack && v <= kMax - model.slack) {
    check(got.has_value(), "parseDuration takes what the grammar takes", std::string(text));
  }
  if (got) {
    __int128 diff = static_cast<__int128>(got->count()) - v;
    if (diff < 0) diff = -diff;
    check(diff <= model.slack, "parseDuration value is exact but for fraction rounding",
          show(text, count(got)));
    // What the writer prints for it, the reader reads back exactly.
    std::string written = formatDuration(*got);
    check(parseDuration(written) == got, "formatDuration text parses back", written);
  }
}

void checkWrittenDuration(const std::uint8_t* data, std::size_t size) {
  std::int64_t raw = 0;
  std::memcpy(&raw, data, std::min(size, sizeof raw));
  Duration d{raw};
  std::string written = formatDuration(d);
  auto back = parseDuration(written);
  check(back == d, "formatDuration text parses back to the value", written);
}

}  // namespace
}  // namespace pf

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pf;
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      checkInteger(text);
      break;
    case 1:
      checkDuration(text);
      break;
    case 2:
      checkFlag(text);
      break;
    case 3:
      checkWrittenDuration(data + 1, size - 1);
      break;
  }
  return 0;
}
