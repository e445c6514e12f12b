#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pf {

using Duration = std::chrono::nanoseconds;

// Readers of one environment variable. A missing, empty, unparsable or (for the numeric
// kinds) negative value silently gives `def`; the text is parsed exactly as it stands.
std::int64_t getEnvAsInt(const char* name, std::int64_t def);
std::int64_t getEnvAsInt64(const char* name, std::int64_t def);
Duration getEnvAsDuration(const char* name, Duration def);
bool getEnvAsBool(const char* name, bool def);
// The text as it stands; empty when the variable is missing.
std::string getEnvAsText(const char* name);

// Optional sign and base-10 digits; fails when the value does not fit in 64 signed bits.
std::optional<std::int64_t> parseInteger(std::string_view text);
// "0", or an optional sign and number+unit parts such as "1h2m3.5s" (units ns us µs μs ms s m h).
std::optional<Duration> parseDuration(std::string_view text);
// 1 t T TRUE true True / 0 f F FALSE false False.
std::optional<bool> parseFlag(std::string_view text);

}  // namespace pf
