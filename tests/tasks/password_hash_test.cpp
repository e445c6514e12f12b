#include "tasks/password_hash.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/base64.h"

namespace pf {
namespace {

// A cheap cost for the tests that only need a well-formed text.
constexpr ScryptParams kCheap{10, 1, 1};
const std::string kSalt = "c2FsdHNhbHRzYWx0c2FsdA";               // 16 bytes
const std::string kHash = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 32 bytes

// Catches wrong digests in the old form: another hash, uppercase hex, or a truncated or salted digest.
TEST(LegacyPasswordDigest, KnownSha256Vectors) {
  struct Case {
    std::string text;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"secret", "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b"},
      {"密码", "a621ab606db2a11f63edc576a729843b8269250dc324206871d90635ac5e531c"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(legacyPasswordDigest(c.text), c.digest) << c.text;
    // The old form still checks the same digests.
    EXPECT_EQ(checkPassword(c.digest, c.text), PasswordCheck::Match) << c.text;
  }
}

// Catches a new text without its parameters, with padding or a short salt, or a salt reused.
TEST(ScryptPasswordHash, PhcStringWithFreshSalt) {
  const std::string first = scryptPasswordHash("secret");
  const std::string second = scryptPasswordHash("secret");
  const std::regex form(R"(\$scrypt\$ln=15,r=8,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})");
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_TRUE(std::regex_match(second, form)) << second;
  EXPECT_NE(first, second);
  EXPECT_EQ(storedPasswordForm(first), StoredPasswordForm::Scrypt);
  EXPECT_EQ(checkPassword(first, "secret"), PasswordCheck::Match);
  EXPECT_EQ(checkPassword(second, "secret"), PasswordCheck::Match);
}

// Catches a check that accepts a near miss in either form, or matches an empty stored text.
TEST(CheckPassword, WrongPasswordsFailAgainstBothForms) {
  const std::string scrypt = scryptPasswordHash("secret", kCheap);
  const std::string legacy = legacyPasswordDigest("secret");
  for (const std::string& stored : {scrypt, legacy}) {
    for (const char* wrong : {"", "Secret", "secret ", "secre", "secret\n", "wrong"}) {
      EXPECT_EQ(checkPassword(stored, wrong), PasswordCheck::Mismatch) << stored << " " << wrong;
    }
    EXPECT_EQ(checkPassword(stored, "secret"), PasswordCheck::Match) << stored;
  }
  EXPECT_EQ(checkPassword("", ""), PasswordCheck::Mismatch);
  EXPECT_EQ(storedPasswordForm(""), StoredPasswordForm::None);
  EXPECT_EQ(storedPasswordForm(legacy), StoredPasswordForm::LegacyDigest);
}

// Catches a parser that lets a broken or hostile stored text reach the derivation (a crash, a huge
// table, a lenient match) instead of calling it unreadable.
TEST(CheckPassword, MalformedStoredTextsAreUnreadable) {
  const std::string good = "$scrypt$ln=10,r=1,p=1$" + kSalt + "$" + kHash;
  ASSERT_EQ(storedPasswordForm(good), StoredPasswordForm::Scrypt);
  struct Case {
    const char* what;
    std::string stored;
  };
  const Case cases[] = {
      {"wrong algorithm", "$argon2id$ln=10,r=1,p=1$" + kSalt + "$" + kHash},
      {"algorithm in capitals", "$SCRYPT$ln=10,r=1,p=1$" + kSalt + "$" + kHash},
      {"no leading dollar", "scrypt$ln=10,r=1,p=1$" + kSalt + "$" + kHash},
      {"absurd N", "$scrypt$ln=40,r=8,p=1$" + kSalt + "$" + kHash},
      {"N below the floor", "$scrypt$ln=9,r=8,p=1$" + kSalt + "$" + kHash},
      {"N above the ceiling", "$scrypt$ln=21,r=1,p=1$" + kSalt + "$" + kHash},
      {"r zero", "$scrypt$ln=15,r=0,p=1$" + kSalt + "$" + kHash},
      {"r too big", "$scrypt$ln=10,r=17,p=1$" + kSalt + "$" + kHash},
      {"p zero", "$scrypt$ln=15,r=8,p=0$" + kSalt + "$" + kHash},
      {"huge p", "$scrypt$ln=15,r=8,p=4294967297$" + kSalt + "$" + kHash},
      {"memory over 64 MiB", "$scrypt$ln=17,r=8,p=1$" + kSalt + "$" + kHash},
      {"N times p over 64 MiB", "$scrypt$ln=15,r=8,p=3$" + kSalt + "$" + kHash},
      {"negative", "$scrypt$ln=-15,r=8,p=1$" + kSalt + "$" + kHash},
      {"leading zero", "$scrypt$ln=010,r=1,p=1$" + kSalt + "$" + kHash},
      {"parameters reordered", "$scrypt$r=1,ln=10,p=1$" + kSalt + "$" + kHash},
      {"parameter missing", "$scrypt$ln=10,r=1$" + kSalt + "$" + kHash},
      {"parameter extra", "$scrypt$ln=10,r=1,p=1,x=1$" + kSalt + "$" + kHash},
      {"space in parameters", "$scrypt$ln=10, r=1,p=1$" + kSalt + "$" + kHash},
      {"bad base64 salt", "$scrypt$ln=10,r=1,p=1$c2Fsd*NhbHRzYWx0c2FsdA$" + kHash},
      {"padded hash", "$scrypt$ln=10,r=1,p=1$" + kSalt + "$" + kHash + "="},
      {"hex hash", "$scrypt$ln=10,r=1,p=1$" + kSalt + "$" + std::string(64, 'a')},
      {"salt of 7 bytes", "$scrypt$ln=10,r=1,p=1$c2FsdHNhbA$" + kHash},
      {"salt of 65 bytes", "$scrypt$ln=10,r=1,p=1$" + std::string(86, 'A') + "A$" + kHash},
      {"huge salt", "$scrypt$ln=10,r=1,p=1$" + std::string(1 << 20, 'A') + "$" + kHash},
      {"hash of 31 bytes", "$scrypt$ln=10,r=1,p=1$" + kSalt + "$" + std::string(42, 'A')},
      {"hash of 33 bytes", "$scrypt$ln=10,r=1,p=1$" + kSalt + "$" + std::string(44, 'A')},
      {"truncated after salt", "$scrypt$ln=10,r=1,p=1$" + kSalt},
      {"truncated after salt's dollar", "$scrypt$ln=10,r=1,p=1$" + kSalt + "$"},
      {"truncated in the hash", good.substr(0, good.size() - 5)},
      {"extra field", good + "$AAAA"},
      {"trailing newline", good + "\n"},
      {"only the prefix", "$scrypt$"},
      {"63 hex digits", std::string(63, 'a')},
      {"65 hex digits", std::string(65, 'a')},
      {"64 characters not hex", std::string(63, 'a') + "g"},
      {"old test value", "abc123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(storedPasswordForm(c.stored), StoredPasswordForm::Malformed);
    EXPECT_EQ(checkPassword(c.stored, "secret"), PasswordCheck::Unreadable);
    EXPECT_EQ(checkPassword(c.stored, ""), PasswordCheck::Unreadable);
  }
}

// Catches a hash checked against the wrong salt or parameters: each field of a real text matters.
TEST(CheckPassword, EveryFieldOfTheTextCounts) {
  const std::string stored = scryptPasswordHash("secret", kCheap);
  ASSERT_EQ(stored.rfind("$scrypt$ln=10,r=1,p=1$", 0), 0u) << stored;
  const std::size_t saltAt = stored.find('$', 9) + 1;
  const std::size_t hashAt = stored.find('$', saltAt) + 1;
  std::string otherSalt = stored, otherHash = stored, otherCost = stored;
  otherSalt[saltAt] = otherSalt[saltAt] == 'A' ? 'B' : 'A';
  otherHash[hashAt] = otherHash[hashAt] == 'A' ? 'B' : 'A';
  otherCost.replace(0, 22, "$scrypt$ln=11,r=1,p=1$");
  for (const std::string& changed : {otherSalt, otherHash, otherCost}) {
    ASSERT_EQ(storedPasswordForm(changed), StoredPasswordForm::Scrypt) << changed;
    EXPECT_EQ(checkPassword(changed, "secret"), PasswordCheck::Mismatch) << changed;
  }
}

}  // namespace
}  // namespace pf
