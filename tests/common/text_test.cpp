#include "common/text.h"

#include <gtest/gtest.h>

namespace pf {
namespace {

// Catches a trim that misses the wide spaces pasted addresses bring, or that eats into the text.
TEST(Text, TrimSpaceTable) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"a", "a"},
      {" \t\r\n\v\fa b\n", "a b"},
      {"\u00A0127.0.0.1:80\u3000", "127.0.0.1:80"},
      {"\u2028\u2029x\u202F\u205F", "x"},
      {"\u0085x\u1680", "x"},
      // Inner spaces stay; a character that merely shares bytes with a space is not cut.
      {"a\u00A0b", "a\u00A0b"},
      {"\u00E0", "\u00E0"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

// Catches ports taken from text that is not a plain decimal number in range.
TEST(Text, ParsePortTable) {
  const struct {
    std::string_view in;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"0", 0},         {"80", 80},          {"65535", 65535},   {"08080", 8080},
      {"", std::nullopt}, {"65536", std::nullopt}, {"-1", std::nullopt}, {"+80", std::nullopt},
      {" 80", std::nullopt}, {"80 ", std::nullopt}, {"8o", std::nullopt}, {"0x50", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePort(c.in), c.port) << c.in;
}

// Catches listen ports that have a second text for one port ("0080") or none at all ("0"), or
// canonical ports refused.
TEST(Text, ParseListenPortTable) {
  const struct {
    std::string_view in;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"1", 1},
      {"80", 80},
      {"65535", 65535},
      {"0", std::nullopt},
      {"00", std::nullopt},
      {"0999", std::nullopt},
      {"", std::nullopt},
      {" 8080", std::nullopt},
      {"8080 ", std::nullopt},
      {"+80", std::nullopt},
      {"-1", std::nullopt},
      {"65536", std::nullopt},
      {"99999", std::nullopt},
      {"abc", std::nullopt},
      {"\uFF18\uFF10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseListenPort(c.in), c.port) << c.in;
}

}  // namespace
}  // namespace pf
