/*
 * Checks how text becomes settings in three layers: the bare parsers, the readers that fetch a
 * variable and fall back to a default, and loadSettings, which fills the whole record. The parser
 * tests pass text directly and leave the environment alone. The other tests go through real
 * process variables, so their fixtures hold an EnvSandbox that clears the variables before the
 * test body and restores them after it. Most tests are tables of input and expected result, walked
 * by one loop that prints the offending text on failure. The environment belongs to the whole
 * process, so these tests must not run at the same time as other threads that read or change it.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "settings/env_readers.h"
#include "settings/settings_table.h"
#include "test_support.h"

namespace pf {
namespace {

using namespace std::chrono_literals;

// Belongs to no setting, so the reader tests can give it any text and any default without
// depending on what loadSettings does with a real variable.
constexpr const char* kProbeVar = "PF_TEST_ENV_READER_PROBE";

// Serves two purposes: the sandbox clears these names, and
// TableNamesEverySettingWithTheCodesDefault compares them, in this order, with settingTable(). A
// new setting therefore needs an entry here at the same position as in the table, and a larger
// array size. If the size were raised without a name, the last element would be a null pointer,
// which the sandbox would hand to getenv.
constexpr std::array<const char*, 23> kSettingVars = {
    "ENABLE_HEALTH_CHECK",       "HEALTH_CHECK_INTERVAL",      "PORT_FWD_TCP_BUFFER",
    "PORT_FWD_UDP_BUFFER",       "PORT_FWD_TCP_DIAL_TIMEOUT",  "PORT_FWD_TCP_READ_TIMEOUT",
    "PORT_FWD_UDP_READ_TIMEOUT", "PORT_FWD_SHUTDOWN_TIMEOUT",  "PORT_FWD_MAX_CONNS_PER_TASK",
    "PORT_FWD_GLOBAL_MAX_CONNS", "PORT_FWD_CONN_POOL_ENABLED", "PORT_FWD_CONN_POOL_SIZE",
    "PORT_FWD_RATE_LIMIT",       "PORT_FWD_MAX_LOG_LINES",     "PORT_FWD_SSE_ENABLED",
    "PORT_FWD_SSE_RETRY",        "PORT_FWD_SSE_PING_INTERVAL", "PORT_FWD_PROXY_PROTOCOL",
    "PORT_FWD_WEB_BIND",         "PORT_FWD_TLS",               "PORT_FWD_TLS_CERT",
    "PORT_FWD_TLS_KEY",          "PORT_FWD_TLS_HSTS",
};

// Clears the variables a test touches and puts back whatever the process had before.
class EnvSandbox {
 public:
  // After this runs, every setting variable and the probe are unset, whatever the shell that
  // started the tests had exported.
  EnvSandbox() {
    std::vector<const char*> names(kSettingVars.begin(), kSettingVars.end());
    names.push_back(kProbeVar);
    for (const char* name : names) {
      const char* value = std::getenv(name);
      // The value is copied into a string before unsetenv, because the pointer from getenv may no
      // longer be valid once the environment changes. A null pointer becomes nullopt, which keeps
      // "was unset" apart from "was set to an empty text".
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  // Runs as the fixture is destroyed, so it also cleans up after a test that failed or returned
  // early. It overwrites whatever the test left in a variable, which is why tests need not unset
  // what they set at the end.
  ~EnvSandbox() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        // A variable that was absent must be removed, not set to an empty text, or the process
        // would end up with a variable it never had.
        unsetenv(name.c_str());
      }
    }
  }
  // A copy would restore the same variables a second time, at a moment when another sandbox or
  // test may already have changed them.
  EnvSandbox(const EnvSandbox&) = delete;
  EnvSandbox& operator=(const EnvSandbox&) = delete;

  // Lets a table row say "unset" with nullopt and "set but empty" with "", two states the readers
  // must both handle. Nothing is recorded here, so only names the constructor saved are put back
  // later.
  static void set(const char* name, std::optional<const char*> value) {
    if (value) {
      setenv(name, *value, 1);
    } else {
      unsetenv(name);
    }
  }

 private:
  // Name and previous value of each cleared variable; nullopt means it did not exist.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class EnvReadersTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so the sandbox's constructor and
  // destructor enclose exactly one test body.
  EnvSandbox sandbox_;
};

class SettingsTest : public ::testing::Test {
 protected:
  // loadSettings reads many variables at once, so a single one left over from the shell could
  // break a comparison with Settings{}, even in a test about another setting.
  EnvSandbox sandbox_;
};

// Catches integers that accept spaces, units, other bases or values beyond 64 bits.
TEST(EnvReadersParse, IntegerTable) {
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The whole text must be one optional sign followed by decimal digits. A leading zero does not
  // mean octal, so "007" is 7. Failure is nullopt rather than 0, which lets the readers tell junk
  // from a real zero. The magnitude of kMin is one larger than kMax, so 9223372036854775808 is
  // accepted with a minus sign and refused without one.
  const struct {
    const char* text;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+4096", 4096},
      {"-1", -1},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"4k", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseInteger(c.text), c.expected) << "text: \"" << c.text << "\"";
  }
}

// Catches duration texts parsed more loosely or more strictly than the accepted grammar.
TEST(EnvReadersParse, DurationTable) {
  const Duration kMax = Duration::max();
  const Duration kMin = Duration::min();
  // One optional sign covers the whole text, then number and unit pairs are added up: "1h2m3.5s"
  // is 3600 + 120 + 3.5 = 3723.5 seconds. Only zero may stand without a unit. Digits finer than a
  // nanosecond are cut off, not rounded: "1.0000000009s" is 1 s and 0.9 ns, and gives exactly 1 s.
  // The micro sign U+00B5 and the Greek letter mu U+03BC look alike but are different bytes, so
  // each has its own row.
  const struct {
    const char* text;
    std::optional<Duration> expected;
  } cases[] = {
      {"0", 0ns},
      {"+0s", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"300ms", 300ms},
      {"5s", 5s},
      {"-5s", -5s},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"2m30s", 150s},
      {"1h", 1h},
      {"1.5h", 90min},
      {"1h2m3.5s", 1h + 2min + 3500ms},
      {"1.5us", 1500ns},
      {"1.5\u00b5s", 1500ns},
      {"1.5\u03bcs", 1500ns},
      {"250ns", 250ns},
      {"1s500ms", 1500ms},
      {"0.000000001s", 1ns},
      {"1.0000000009s", 1s},
      {"9223372036854775807ns", kMax},
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMin},
      {"2562047h47m16.854775808s", std::nullopt},
      {"9223372036854775808ns", std::nullopt},
      {"9223372036854775808ns9223372036854775808ns", std::nullopt},
      {"9999999999h", std::nullopt},
      {"5", std::nullopt},
      {"10", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 5s", std::nullopt},
      {"5s ", std::nullopt},
      {"1e3s", std::nullopt},
      {".s", std::nullopt},
      {".", std::nullopt},
      {"s", std::nullopt},
      {"5S", std::nullopt},
      {"1d", std::nullopt},
      {"1m-1s", std::nullopt},
      {"+-5s", std::nullopt},
      {"1h2", std::nullopt},
  };
  // The row with 9223372036854775808ns twice guards the addition: the two parts sum to 2^64, which
  // would wrap to 0 in unsigned 64-bit arithmetic and pass as a valid zero duration. The parser
  // must refuse it instead.
  for (const auto& c : cases) {
    EXPECT_EQ(parseDuration(c.text), c.expected) << "text: \"" << c.text << "\"";
  }
}

// Catches flags that accept other spellings, case mixes or surrounding spaces.
TEST(EnvReadersParse, FlagTable) {
  // Letter case counts for the word as a whole: "true", "True" and "TRUE" are accepted, while
  // mixes such as "TRue" are nullopt. The readers turn that nullopt into the default.
  const struct {
    const char* text;
    std::optional<bool> expected;
  } cases[] = {
      {"1", true},
      {"t", true},
      {"T", true},
      {"TRUE", true},
      {"true", true},
      {"True", true},
      {"0", false},
      {"f", false},
      {"F", false},
      {"FALSE", false},
      {"false", false},
      {"False", false},
      {"yes", std::nullopt},
      {"no", std::nullopt},
      {"on", std::nullopt},
      {"TRue", std::nullopt},
      {"tRUE", std::nullopt},
      {" true", std::nullopt},
      {"true ", std::nullopt},
      {"", std::nullopt},
      {"2", std::nullopt},
      {"fALSE", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseFlag(c.text), c.expected) << "text: \"" << c.text << "\"";
  }
}

// Catches readers that fail to fall back on absent, empty, unparsable or negative values.
TEST_F(EnvReadersTest, IntegerReaders) {
  // No text here parses to 7, so a result of 7 proves the fallback was taken. "-1" is a valid
  // integer for the parser but the reader replaces it, while "0" and "-0" are real values and must
  // not be mistaken for absent ones.
  const struct {
    std::optional<const char*> text;
    std::int64_t def;
    std::int64_t expected;
  } cases[] = {
      {std::nullopt, 7, 7},
      {"", 7, 7},
      {"-1", 7, 7},
      {"4k", 7, 7},
      {"+4096", 7, 4096},
      {"0", 7, 0},
      {"-0", 7, 0},
      {" 5", 7, 7},
      {"9223372036854775807", 7, std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", 7, 7},
  };
  for (const auto& c : cases) {
    EnvSandbox::set(kProbeVar, c.text);
    EXPECT_EQ(getEnvAsInt(kProbeVar, c.def), c.expected) << "text: " << c.text.value_or("<unset>");
    // Both readers share the table, including the largest 64-bit value, so getEnvAsInt may not
    // narrow its result to 32 bits.
    EXPECT_EQ(getEnvAsInt64(kProbeVar, c.def), c.expected)
        << "text: " << c.text.value_or("<unset>");
  }
}

// Catches a duration reader that accepts bare numbers or negative spans.
TEST_F(EnvReadersTest, DurationReader) {
  // A bare "5" falls back to 10s although a bare "0" is accepted, and "-0s" counts as zero rather
  // than as negative.
  const struct {
    std::optional<const char*> text;
    Duration expected;
  } cases[] = {
      {std::nullopt, 10s}, {"", 10s},   {"5", 10s},     {"5s", 5s},       {"-5s", 10s}, {"0", 0s},
      {"0s", 0s},          {"-0s", 0s}, {"1m30s", 90s}, {"1.5s", 1500ms}, {"5s ", 10s},
  };
  for (const auto& c : cases) {
    EnvSandbox::set(kProbeVar, c.text);
    EXPECT_EQ(getEnvAsDuration(kProbeVar, 10s), c.expected)
        << "text: " << c.text.value_or("<unset>");
  }
}

// Catches a flag reader that reads an unknown or empty text as false instead of the default.
TEST_F(EnvReadersTest, FlagReader) {
  // For unknown texts the default is the opposite of what a lenient reader would return: "no" is
  // paired with true and "yes" with false. For valid texts the default is the opposite of the
  // text, so the row passes only if the text wins.
  const struct {
    std::optional<const char*> text;
    bool def;
    bool expected;
  } cases[] = {
      {std::nullopt, true, true}, {"", true, true},   {"no", true, true},
      {"yes", false, false},      {"F", true, false}, {"T", false, true},
      {"0", true, false},         {"1", false, true}, {"True ", false, false},
  };
  for (const auto& c : cases) {
    EnvSandbox::set(kProbeVar, c.text);
    EXPECT_EQ(getEnvAsBool(kProbeVar, c.def), c.expected) << "text: " << c.text.value_or("<unset>");
  }
}

// Catches a wrong default in the settings record or a variable read although absent.
TEST_F(SettingsTest, EmptyEnvironmentGivesDefaults) {
  // The values are spelled out so that changing a default in the record fails here until this list
  // is changed too. A member missing from the list would keep its own initial value and go
  // unpinned.
  Settings expected;
  expected.enableHealthCheck = true;
  expected.healthCheckInterval = 10s;
  expected.tcpBuffer = 32768;
  expected.udpBuffer = 2048;
  expected.tcpDialTimeout = 10s;
  expected.tcpReadTimeout = 0s;
  expected.udpReadTimeout = 30s;
  expected.shutdownTimeout = 10s;
  expected.maxConnsPerTask = 10000;
  expected.globalMaxConns = 100000;
  expected.connPoolEnabled = false;
  expected.connPoolSize = 10;
  expected.rateLimit = 0;
  expected.maxLogLines = 1000;
  expected.sseEnabled = true;
  expected.sseRetry = 3000;
  expected.ssePingInterval = 30s;
  expected.proxyProtocol = false;
  expected.webBind = "";
  expected.tlsMode = "";
  expected.tlsCert = "";
  expected.tlsKey = "";
  expected.tlsHsts = false;
  EXPECT_EQ(loadSettings(), expected);
  // Ties the loader to a default-constructed record, which the next test uses as its reference.
  EXPECT_EQ(loadSettings(), Settings{});
}

// Catches a documented default (--help, the README, the package's environment file) that drifted
// from the code's: each assigned as documented must leave the settings at their defaults. Also
// catches a setting the table leaves out, spells differently or lists out of order.
TEST_F(SettingsTest, TableNamesEverySettingWithTheCodesDefault) {
  std::vector<std::string> names;
  for (const SettingDoc& setting : settingTable()) names.emplace_back(setting.name);
  // Comparing whole vectors checks names, count and order in one step. It also shows that the
  // sandbox clears every variable the table lists.
  EXPECT_EQ(names, std::vector<std::string>(kSettingVars.begin(), kSettingVars.end()));
  for (const SettingDoc& setting : settingTable()) {
    const std::string name(setting.name);
    // setenv needs a terminated string, so the text is copied into a temporary std::string that
    // lives until the call has returned.
    setenv(name.c_str(), std::string(setting.assignedDefault()).c_str(), 1);
    EXPECT_EQ(loadSettings(), Settings{}) << name << "=" << setting.assignedDefault();
    // Leaves just one variable set in each round, so a failure points to the setting named in the
    // message.
    unsetenv(name.c_str());
  }
}

// Catches a setting read from a misspelt variable or stored into the wrong member.
TEST_F(SettingsTest, EveryVariableReachesItsMember) {
  // Each value differs from its default, so a variable that is never read shows up. The numbers,
  // durations and texts also differ among themselves, so two swapped members show up as well.
  // Flags have only two values, so each is simply set to the opposite of its default.
  const std::pair<const char*, const char*> values[] = {
      {"ENABLE_HEALTH_CHECK", "false"},       {"HEALTH_CHECK_INTERVAL", "3s"},
      {"PORT_FWD_TCP_BUFFER", "4096"},        {"PORT_FWD_UDP_BUFFER", "1500"},
      {"PORT_FWD_TCP_DIAL_TIMEOUT", "4s"},    {"PORT_FWD_TCP_READ_TIMEOUT", "5s"},
      {"PORT_FWD_UDP_READ_TIMEOUT", "6s"},    {"PORT_FWD_SHUTDOWN_TIMEOUT", "7s"},
      {"PORT_FWD_MAX_CONNS_PER_TASK", "11"},  {"PORT_FWD_GLOBAL_MAX_CONNS", "12"},
      {"PORT_FWD_CONN_POOL_ENABLED", "true"}, {"PORT_FWD_CONN_POOL_SIZE", "13"},
      {"PORT_FWD_RATE_LIMIT", "1048576"},     {"PORT_FWD_MAX_LOG_LINES", "14"},
      {"PORT_FWD_SSE_ENABLED", "0"},          {"PORT_FWD_SSE_RETRY", "15"},
      {"PORT_FWD_SSE_PING_INTERVAL", "8s"},   {"PORT_FWD_PROXY_PROTOCOL", "1"},
      {"PORT_FWD_WEB_BIND", "127.0.0.1"},     {"PORT_FWD_TLS", "auto"},
      {"PORT_FWD_TLS_CERT", "/etc/c.pem"},    {"PORT_FWD_TLS_KEY", "/etc/k.pem"},
      {"PORT_FWD_TLS_HSTS", "true"},
  };
  for (const auto& [name, value] : values) setenv(name, value, 1);
  Settings s = loadSettings();
  EXPECT_FALSE(s.enableHealthCheck);
  EXPECT_EQ(s.healthCheckInterval, 3s);
  EXPECT_EQ(s.tcpBuffer, 4096);
  EXPECT_EQ(s.udpBuffer, 1500);
  EXPECT_EQ(s.tcpDialTimeout, 4s);
  EXPECT_EQ(s.tcpReadTimeout, 5s);
  EXPECT_EQ(s.udpReadTimeout, 6s);
  EXPECT_EQ(s.shutdownTimeout, 7s);
  EXPECT_EQ(s.maxConnsPerTask, 11);
  EXPECT_EQ(s.globalMaxConns, 12);
  EXPECT_TRUE(s.connPoolEnabled);
  EXPECT_EQ(s.connPoolSize, 13);
  EXPECT_EQ(s.rateLimit, 1048576);
  EXPECT_EQ(s.maxLogLines, 14);
  EXPECT_FALSE(s.sseEnabled);
  EXPECT_EQ(s.sseRetry, 15);
  EXPECT_EQ(s.ssePingInterval, 8s);
  EXPECT_TRUE(s.proxyProtocol);
  EXPECT_EQ(s.webBind, "127.0.0.1");
  EXPECT_EQ(s.tlsMode, "auto");
  EXPECT_EQ(s.tlsCert, "/etc/c.pem");
  EXPECT_EQ(s.tlsKey, "/etc/k.pem");
  EXPECT_TRUE(s.tlsHsts);
}

// Catches integer settings that reject zero, accept junk, or keep an unusable zero buffer.
TEST_F(SettingsTest, IntegerEdgeCases) {
  // Zero is treated per setting: the two buffer sizes return to their defaults, while the limits,
  // the pool size and the retry value keep it. For "-100" the expected 0 is the default of
  // rateLimit, not a clamped value.
  const struct {
    const char* var;
    const char* text;
    std::int64_t Settings::*member;
    std::int64_t expected;
  } cases[] = {
      {"PORT_FWD_TCP_BUFFER", "-1", &Settings::tcpBuffer, 32768},
      {"PORT_FWD_TCP_BUFFER", "+4096", &Settings::tcpBuffer, 4096},
      {"PORT_FWD_TCP_BUFFER", "4k", &Settings::tcpBuffer, 32768},
      {"PORT_FWD_TCP_BUFFER", "0", &Settings::tcpBuffer, 32768},
      {"PORT_FWD_UDP_BUFFER", "0", &Settings::udpBuffer, 2048},
      {"PORT_FWD_GLOBAL_MAX_CONNS", "0", &Settings::globalMaxConns, 0},
      {"PORT_FWD_MAX_CONNS_PER_TASK", "0", &Settings::maxConnsPerTask, 0},
      {"PORT_FWD_CONN_POOL_SIZE", "0", &Settings::connPoolSize, 0},
      {"PORT_FWD_RATE_LIMIT", "0", &Settings::rateLimit, 0},
      {"PORT_FWD_RATE_LIMIT", "-100", &Settings::rateLimit, 0},
      {"PORT_FWD_SSE_RETRY", "0", &Settings::sseRetry, 0},
      {"PORT_FWD_MAX_LOG_LINES", "abc", &Settings::maxLogLines, 1000},
  };
  for (const auto& c : cases) {
    setenv(c.var, c.text, 1);
    // The member pointer picks the field from the temporary record, so one loop can check
    // different settings of the same type.
    EXPECT_EQ(loadSettings().*c.member, c.expected) << c.var << "=" << c.text;
    unsetenv(c.var);
  }
}

// Catches duration settings that take unitless or negative texts, or keep a zero period.
TEST_F(SettingsTest, DurationEdgeCases) {
  // Zero is kept for the timeouts but replaced for the two periods, the health check interval and
  // the SSE ping interval. Any positive period is kept, even one as short as 300ms.
  const struct {
    const char* var;
    const char* text;
    Duration Settings::*member;
    Duration expected;
  } cases[] = {
      {"PORT_FWD_TCP_DIAL_TIMEOUT", "5", &Settings::tcpDialTimeout, 10s},
      {"PORT_FWD_TCP_DIAL_TIMEOUT", "5s", &Settings::tcpDialTimeout, 5s},
      {"PORT_FWD_TCP_DIAL_TIMEOUT", "-5s", &Settings::tcpDialTimeout, 10s},
      {"PORT_FWD_TCP_DIAL_TIMEOUT", "0", &Settings::tcpDialTimeout, 0s},
      {"PORT_FWD_TCP_READ_TIMEOUT", "0", &Settings::tcpReadTimeout, 0s},
      {"PORT_FWD_TCP_READ_TIMEOUT", "2m30s", &Settings::tcpReadTimeout, 150s},
      {"PORT_FWD_UDP_READ_TIMEOUT", "0s", &Settings::udpReadTimeout, 0s},
      {"PORT_FWD_SHUTDOWN_TIMEOUT", "1.5s", &Settings::shutdownTimeout, 1500ms},
      {"HEALTH_CHECK_INTERVAL", "0", &Settings::healthCheckInterval, 10s},
      {"HEALTH_CHECK_INTERVAL", "0s", &Settings::healthCheckInterval, 10s},
      {"HEALTH_CHECK_INTERVAL", "300ms", &Settings::healthCheckInterval, 300ms},
      {"PORT_FWD_SSE_PING_INTERVAL", "0", &Settings::ssePingInterval, 30s},
      {"PORT_FWD_SSE_PING_INTERVAL", "1h", &Settings::ssePingInterval, 1h},
  };
  for (const auto& c : cases) {
    setenv(c.var, c.text, 1);
    EXPECT_EQ(loadSettings().*c.member, c.expected) << c.var << "=" << c.text;
    unsetenv(c.var);
  }
}

// Catches flag settings that read unknown or empty texts as false.
TEST_F(SettingsTest, FlagEdgeCases) {
  // Unknown texts are tried against both defaults: "no" leaves sseEnabled true, and "on" leaves
  // connPoolEnabled false.
  const struct {
    const char* var;
    const char* text;
    bool Settings::*member;
    bool expected;
  } cases[] = {
      {"PORT_FWD_SSE_ENABLED", "no", &Settings::sseEnabled, true},
      {"PORT_FWD_SSE_ENABLED", "F", &Settings::sseEnabled, false},
      {"ENABLE_HEALTH_CHECK", "", &Settings::enableHealthCheck, true},
      {"ENABLE_HEALTH_CHECK", "FALSE", &Settings::enableHealthCheck, false},
      {"PORT_FWD_CONN_POOL_ENABLED", "on", &Settings::connPoolEnabled, false},
      {"PORT_FWD_PROXY_PROTOCOL", "True", &Settings::proxyProtocol, true},
  };
  for (const auto& c : cases) {
    setenv(c.var, c.text, 1);
    EXPECT_EQ(loadSettings().*c.member, c.expected) << c.var << "=\"" << c.text << "\"";
    unsetenv(c.var);
  }
}

// Catches settings that consult the environment lazily instead of once at load.
TEST_F(SettingsTest, LaterEnvironmentChangesDoNotReachLoadedSettings) {
  setenv("PORT_FWD_MAX_LOG_LINES", "50", 1);
  const Settings loaded = loadSettings();
  // The change must come after the first load. The old record has to stay at 50, and the second
  // load has to see 60, which also rules out a result cached inside loadSettings.
  setenv("PORT_FWD_MAX_LOG_LINES", "60", 1);
  EXPECT_EQ(loaded.maxLogLines, 50);
  EXPECT_EQ(loadSettings().maxLogLines, 60);
}

}  // namespace
}  // namespace pf
