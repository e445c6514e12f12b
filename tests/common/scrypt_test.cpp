#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/crypto.h"
#include "common/scrypt_core.h"

namespace pf {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

struct Vector {
  const char* password;
  const char* salt;
  ScryptParams params;
  const char* key;  // 64 bytes as hex
};

// RFC 7914 section 12; its fourth vector (N = 2^20, 1 GiB) is beyond the bound and is refused below.
const Vector kVectors[] = {
    {"", "", {4, 1, 1},
     "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17"
     "e8d3e0fb2e0d3628cf35e20c38d18906"},
    {"password", "NaCl", {10, 8, 16},
     "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830da"
     "c727afb94a83ee6d8360cbdfa2cc0640"},
    {"pleaseletmein", "SodiumChloride", {14, 8, 1},
     "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a9af9"
     "e61e85dc0d651e40dfcf017b45575887"},
};

using Derive = bool (*)(std::string_view, std::span<const unsigned char>, const ScryptParams&,
                        std::span<unsigned char>);

// Catches a wrong PBKDF2 under scrypt: hash, block counter or output length (RFC 7914 section 11).
TEST(Pbkdf2, HmacSha256Vector) {
  auto key = pbkdf2HmacSha256("passwd", bytesOf("salt"), 1, 64);
  ASSERT_TRUE(key);
  EXPECT_EQ(hexText(*key),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef"
            "317c71b845b1e30bd509112041d3a19783");
}

// Catches a wrong Salsa20/8 round, BlockMix order, Integerify word or lane loop in either implementation.
TEST(Scrypt, Rfc7914VectorsThroughBothImplementations) {
  const std::pair<const char*, Derive> implementations[] = {{"system", &scrypt}, {"portable", &portableScrypt}};
  for (const auto& [name, derive] : implementations) {
    for (const auto& v : kVectors) {
      SCOPED_TRACE(std::string(name) + " " + v.password);
      Bytes key(64);
      ASSERT_TRUE(derive(v.password, bytesOf(v.salt), v.params, key));
      EXPECT_EQ(hexText(key), v.key);
    }
  }
}

// Catches a derivation that allocates whatever the parameters ask: each of these is refused before any table.
TEST(Scrypt, CostBeyondTheBoundIsRefused) {
  const ScryptParams refused[] = {
      {20, 8, 1},   // RFC 7914's fourth vector: 1 GiB
      {0, 8, 1},    // N = 1 is no scrypt
      {15, 0, 1},   {15, 8, 0},  {40, 8, 1},  {15, 8, 3},  {14, 8, 5},
      {10, 1u << 31, 1}, {10, 1, 4000000000u}, {26, 1, 1}, {63, 1, 1},
  };
  for (const auto& params : refused) {
    SCOPED_TRACE(std::to_string(params.log2N) + "," + std::to_string(params.r) + "," + std::to_string(params.p));
    EXPECT_FALSE(scryptCostBounded(params));
    Bytes key(32);
    EXPECT_FALSE(scrypt("pw", bytesOf("salt"), params, key));
    EXPECT_FALSE(portableScrypt("pw", bytesOf("salt"), params, key));
  }
  // The edge itself is allowed, and derives: 128 * 8 * 2^16 * 1 is exactly 64 MiB, which
  // OpenSSL's own memory limit must leave room for.
  EXPECT_TRUE(scryptCostBounded({15, 8, 2}));
  ASSERT_TRUE(scryptCostBounded({16, 8, 1}));
  Bytes system(32), portable(32);
  EXPECT_TRUE(scrypt("pw", bytesOf("salt"), {16, 8, 1}, system));
  EXPECT_TRUE(portableScrypt("pw", bytesOf("salt"), {16, 8, 1}, portable));
  EXPECT_EQ(hexText(system), hexText(portable));
}

// Catches the two implementations parting on inputs the vectors do not cover: long or binary
// passwords, salts of many lengths, odd r and p, short and long keys.
TEST(Scrypt, SystemAndPortableAgreeOnRandomInputs) {
  std::mt19937 random(20270103);
  auto randomBytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& c : b) c = static_cast<unsigned char>(random());
    return b;
  };
  for (int round = 0; round < 12; ++round) {
    Bytes password = randomBytes(random() % 100);
    Bytes salt = randomBytes(random() % 70);
    ScryptParams params{1 + static_cast<unsigned>(random() % 11), 1 + static_cast<unsigned>(random() % 9),
                        1 + static_cast<unsigned>(random() % 3)};
    Bytes a(1 + random() % 80), b(a.size());
    std::string_view text(reinterpret_cast<const char*>(password.data()), password.size());
    SCOPED_TRACE(round);
    ASSERT_TRUE(scrypt(text, salt, params, a));
    ASSERT_TRUE(portableScrypt(text, salt, params, b));
    EXPECT_EQ(hexText(a), hexText(b));
  }
}

}  // namespace
}  // namespace pf
