#include "settings/env_readers.h"

#include <array>
#include <cstdlib>
#include <limits>

namespace pf {
namespace {

// One more than the largest int64 and exactly the magnitude of the smallest, so it is valid only
// with a minus sign.
constexpr std::uint64_t kTwoPow63 = std::uint64_t{1} << 63;
constexpr std::int64_t kMinInt64 = std::numeric_limits<std::int64_t>::min();

struct DurationUnit {
  std::string_view name;
  std::uint64_t nanos;
};

// Microseconds have three spellings because the micro sign and the Greek mu look alike but are
// different characters. Names are compared whole, so "m" cannot match the start of "ms".
constexpr std::array<DurationUnit, 8> kDurationUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},
    {"\u03bcs", 1'000},
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint64_t> findUnit(std::string_view name) {
  for (const auto& unit : kDurationUnits) {
    if (unit.name == name) return unit.nanos;
  }
  return std::nullopt;
}

// Consumes leading digits; magnitudes above 2^63 fail so that the most negative
// duration stays reachable.
std::optional<std::uint64_t> consumeWhole(std::string_view& s) {
  std::uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Tested before multiplying, so the product plus a digit exceeds 2^63 by at most 9 and cannot
    // wrap; the second test then catches that excess.
    if (x > kTwoPow63 / 10) return std::nullopt;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kTwoPow63) return std::nullopt;
  }
  // Without a leading digit nothing is removed and the result is 0; the caller compares lengths to
  // tell that from a written zero.
  s.remove_prefix(i);
  return x;
}

// The fraction's value is digits / scale: "25" after the point gives 25 and 100.
struct Fraction {
  std::uint64_t digits = 0;
  double scale = 1;
};

// Consumes leading digits after the point; digits beyond 64-bit precision are skipped, not failed.
Fraction consumeFraction(std::string_view& s) {
  Fraction f;
  bool saturated = false;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Surplus digits are still consumed, or the caller would take them for the start of the next
    // number.
    if (saturated) continue;
    if (f.digits > (kTwoPow63 - 1) / 10) {
      saturated = true;
      continue;
    }
    std::uint64_t next = f.digits * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (next > kTwoPow63) {
      saturated = true;
      continue;
    }
    f.digits = next;
    f.scale *= 10;
  }
  s.remove_prefix(i);
  return f;
}

// A variable set to an empty string counts as unset. The pointer refers to the environment's own
// storage, so it is good only until the environment changes.
const char* lookupEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return nullptr;
  return value;
}

}  // namespace

// Takes decimal digits with an optional sign and nothing else: "+5" gives 5, while "-", "5 " and
// "0x10" fail.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    if (magnitude > kTwoPow63 / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    if (magnitude > kTwoPow63) return std::nullopt;
  }
  if (negative) {
    // Handled apart because 2^63 has no positive int64 to negate.
    if (magnitude == kTwoPow63) return kMinInt64;
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kTwoPow63 - 1) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Sums number-and-unit parts in nanoseconds: "1h30m" adds 3,600 s and 1,800 s to give 5,400 s, the
// same as "1.5h". The sign stands once, in front, and applies to the whole sum.
std::optional<Duration> parseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, also as "+0" or "-0"; "5" fails for want of
  // one.
  if (s == "0") return Duration::zero();
  if (s.empty()) return std::nullopt;

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;
    std::size_t before = s.size();
    auto whole = consumeWhole(s);
    if (!whole) return std::nullopt;
    bool hasWhole = s.size() != before;

    Fraction fraction;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t afterPoint = s.size();
      fraction = consumeFraction(s);
      hasFraction = s.size() != afterPoint;
    }
    // Digits on one side of the point are enough, so "1.s" and ".5s" pass but ".s" fails.
    if (!hasWhole && !hasFraction) return std::nullopt;

    // The unit is everything up to the next number.
    std::size_t unitLen = 0;
    while (unitLen < s.size() && s[unitLen] != '.' && !isDigit(s[unitLen])) ++unitLen;
    if (unitLen == 0) return std::nullopt;
    auto unit = findUnit(s.substr(0, unitLen));
    s.remove_prefix(unitLen);
    if (!unit) return std::nullopt;

    std::uint64_t value = *whole;
    // Dividing the limit instead of multiplying the value finds an overflow before it can happen.
    if (value > kTwoPow63 / *unit) return std::nullopt;
    value *= *unit;
    // For "1.5h", 5 * (3,600 s / 10) adds 1,800 s to the whole hour; what is left below a
    // nanosecond is cut off.
    if (fraction.digits > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction.digits) *
                                          (static_cast<double>(*unit) / fraction.scale));
      if (value > kTwoPow63) return std::nullopt;
    }
    // Checked before adding: two parts of 2^63 each would wrap the sum to zero.
    if (value > kTwoPow63 - total) return std::nullopt;
    total += value;
  }
  if (negative) {
    if (total == kTwoPow63) return Duration{kMinInt64};
    return Duration{-static_cast<std::int64_t>(total)};
  }
  if (total > kTwoPow63 - 1) return std::nullopt;
  return Duration{static_cast<std::int64_t>(total)};
}

// Only these spellings count; others, such as "yes" or "tRUE", give no value rather than false.
std::optional<bool> parseFlag(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

std::int64_t getEnvAsInt(const char* name, std::int64_t def) {
  const char* text = lookupEnv(name);
  if (text == nullptr) return def;
  auto value = parseInteger(text);
  // Negative numbers are refused like malformed ones, but zero is passed on, so callers must be
  // ready for it.
  if (!value || *value < 0) return def;
  return *value;
}

std::int64_t getEnvAsInt64(const char* name, std::int64_t def) { return getEnvAsInt(name, def); }

Duration getEnvAsDuration(const char* name, Duration def) {
  const char* text = lookupEnv(name);
  if (text == nullptr) return def;
  auto value = parseDuration(text);
  // The same rule as for integers: a negative duration gives the default and zero is kept.
  if (!value || *value < Duration::zero()) return def;
  return *value;
}

bool getEnvAsBool(const char* name, bool def) {
  const char* text = lookupEnv(name);
  if (text == nullptr) return def;
  return parseFlag(text).value_or(def);
}

std::string getEnvAsText(const char* name) {
  const char* text = lookupEnv(name);
  return text == nullptr ? std::string() : std::string(text);
}

}  // namespace pf
