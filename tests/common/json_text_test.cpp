#include "common/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace pf {
namespace {

std::string quoteText(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

// Catches any character escaped differently from the clients' decoder or the task file layout.
TEST(JsonTextTest, EscapesStringsByteForByte) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"/", R"("/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"中文 😀 é", "\"中文 😀 é\""},
      {"\uFFFD", "\"\uFFFD\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      // A cut-off sequence: each byte is replaced on its own.
      {"a\xe4\xb8", R"("a\ufffd\ufffd")"},
      // Overlong form of '/'.
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      // An encoded surrogate half.
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      // Above U+10FFFF.
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(quoteText(c.input), c.expected);
  }
}

// Catches integers cut short or written in another form at the ends of their ranges.
TEST(JsonTextTest, WritesIntegersInFull) {
  struct Case {
    nlohmann::json value;
    std::string expected;
  };
  const Case cases[] = {
      {0, "0"},
      {-1, "-1"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(encodeJson(c.value), c.expected);
  }
}

// Catches a float slipping out (NaN or infinity as text no JSON reader accepts, or a fraction
// where every field is whole).
TEST(JsonTextTest, RefusesFloats) {
  const double values[] = {0.5, 3.0, -0.0, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (double v : values) {
    EXPECT_THROW(encodeJson(nlohmann::json{{"x", v}}), std::invalid_argument);
  }
}

// Catches map payloads leaving in insertion order, or records losing their declared order.
TEST(JsonTextTest, KeepsKeyOrderOfEachObjectKind) {
  nlohmann::json sorted;
  sorted["webPort"] = "1";
  sorted["localIP"] = "2";
  sorted["Z"] = 0;
  sorted["\xc3\xa9"] = 0;
  EXPECT_EQ(encodeJson(sorted), "{\"Z\":0,\"localIP\":\"2\",\"webPort\":\"1\",\"\xc3\xa9\":0}");

  nlohmann::ordered_json ordered;
  ordered["success"] = true;
  ordered["message"] = "";
  ordered["data"] = nullptr;
  EXPECT_EQ(encodeJson(ordered), R"({"success":true,"message":"","data":null})");
}

// Catches spaces or line breaks in compact text and any layout slip in the indented form.
TEST(JsonTextTest, LaysOutCompactAndIndentedText) {
  struct Case {
    nlohmann::ordered_json value;
    std::string compact;
    std::string indented;
  };
  nlohmann::ordered_json config;
  config["tasks"] = nlohmann::ordered_json::array();
  config["webPort"] = "9999";
  nlohmann::ordered_json nested;
  nested["tasks"] = {{{"id", "a<b"}, {"list", {1, 2}}}, nlohmann::ordered_json::object()};
  nested["empty"] = nlohmann::ordered_json::object();
  nested["flag"] = false;
  const Case cases[] = {
      {config, R"({"tasks":[],"webPort":"9999"})",
       "{\n  \"tasks\": [],\n  \"webPort\": \"9999\"\n}"},
      {nested, R"({"tasks":[{"id":"a\u003cb","list":[1,2]},{}],"empty":{},"flag":false})",
       "{\n"
       "  \"tasks\": [\n"
       "    {\n"
       "      \"id\": \"a\\u003cb\",\n"
       "      \"list\": [\n"
       "        1,\n"
       "        2\n"
       "      ]\n"
       "    },\n"
       "    {}\n"
       "  ],\n"
       "  \"empty\": {},\n"
       "  \"flag\": false\n"
       "}"},
      {nlohmann::ordered_json::array(), "[]", "[]"},
      {nlohmann::ordered_json::object(), "{}", "{}"},
      {"text", R"("text")", R"("text")"},
      {nullptr, "null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.compact);
    EXPECT_EQ(encodeJson(c.value), c.compact);
    EXPECT_EQ(encodeJsonIndented(c.value), c.indented);
  }
}

// Catches the sorted-key instantiation laying out differently from the ordered one.
TEST(JsonTextTest, IndentsSortedMaps) {
  nlohmann::json stats;
  stats["totalTasks"] = 2;
  stats["activeConns"] = {{"b", 1}, {"a", 5}};
  EXPECT_EQ(encodeJsonIndented(stats),
            "{\n  \"activeConns\": {\n    \"a\": 5,\n    \"b\": 1\n  },\n  \"totalTasks\": 2\n}");
}

}  // namespace
}  // namespace pf
