#include "common/base64.h"

#include <gtest/gtest.h>

namespace pf {
namespace {

std::vector<unsigned char> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// Catches a wrong alphabet, padding written, or a tail of one or two bytes mis-encoded (RFC 4648 vectors).
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    const char* bytes;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64Unpadded(bytesOf(c.bytes)), c.text);
    auto decoded = decodeBase64Unpadded(c.text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytesOf(c.bytes));
  }
}

// Catches a lenient decoder: padding, other alphabets, impossible lengths or non-zero leftover bits.
TEST(Base64, RefusesEverythingButCanonicalUnpaddedText) {
  for (const char* text : {"Zg==", "Zm8=", "Z", "Zm9vY", "Zm-v", "Zm_v", "Zm9v Yg", "Zm9v\n", "Zh", "Zm9",
                           "Zm+"}) {
    EXPECT_FALSE(decodeBase64Unpadded(text)) << text;
  }
  EXPECT_FALSE(decodeBase64Unpadded(std::string_view("Zg\0", 3)));
}

// Catches bytes lost or changed on the way through for any length and value.
TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::vector<unsigned char> bytes;
  for (int n = 0; n < 300; ++n) {
    auto decoded = decodeBase64Unpadded(base64Unpadded(bytes));
    ASSERT_TRUE(decoded) << n;
    EXPECT_EQ(*decoded, bytes) << n;
    bytes.push_back(static_cast<unsigned char>(n * 37 + 11));
  }
}

}  // namespace
}  // namespace pf
