#include "tasks/api_tokens.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "common/crypto.h"
#include "common/text.h"

namespace pf {
namespace {

using namespace std::chrono_literals;

const SysTime kT0 = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2};

std::string repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Catches names let through that the list, the log or the file cannot carry (empty, over 64
// characters, with a line break), lengths counted in bytes instead of characters, untrimmed names
// and two tokens under one name.
TEST(ApiTokens, NameRulesTable) {
  struct Case {
    std::string name;
    const char* refusal;  // null: accepted
  };
  const Case cases[] = {
      {"", "令牌名称不能为空"},
      {" \t\u3000 ", "令牌名称不能为空"},
      {"backup", nullptr},
      {repeat("a", 64), nullptr},
      {repeat("a", 65), "令牌名称不能超过64个字符"},
      {repeat("令", 64), nullptr},
      {repeat("令", 65), "令牌名称不能超过64个字符"},
      {"  " + repeat("b", 64) + "  ", nullptr},
      {"two\nlines", "令牌名称不能包含控制字符"},
      {"bell\x07", "令牌名称不能包含控制字符"},
      {"del\x7f", "令牌名称不能包含控制字符"},
      {" backup ", "令牌名称已存在"},
  };
  ApiTokens tokens;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = tokens.create(c.name, kT0);
    if (c.refusal) {
      ASSERT_TRUE(created.refusal);
      EXPECT_EQ(*created.refusal, c.refusal);
      EXPECT_TRUE(created.secret.empty());
    } else {
      EXPECT_FALSE(created.refusal) << *created.refusal;
      EXPECT_EQ(created.token.name, std::string(trimSpace(c.name)));
    }
  }
  EXPECT_EQ(tokens.list().size(), 4u);
}

// Catches a secret that is short, not from the random source (repeats), without its prefix, or
// kept as itself instead of its SHA-256 digest.
TEST(ApiTokens, SecretsAreRandomPrefixedAndStoredAsDigests) {
  ApiTokens tokens;
  const std::regex form("pfw_[0-9a-f]{64}");
  std::set<std::string> secrets, ids;
  for (int i = 0; i < 20; ++i) {
    auto created = tokens.create("t" + std::to_string(i), kT0 + std::chrono::seconds(i));
    ASSERT_FALSE(created.refusal);
    EXPECT_TRUE(std::regex_match(created.secret, form)) << created.secret;
    secrets.insert(created.secret);
    ids.insert(created.token.id);
  }
  EXPECT_EQ(secrets.size(), 20u);
  EXPECT_EQ(ids.size(), 20u);
  for (const auto& stored : tokens.snapshotStored()) {
    EXPECT_EQ(stored.digest.size(), 64u);
    EXPECT_FALSE(secrets.contains(stored.digest));
  }
  const std::string secret = *secrets.begin();
  EXPECT_EQ(apiTokenDigest(secret), sha256Hex(secret));
  bool kept = false;
  for (const auto& stored : tokens.snapshotStored()) kept = kept || stored.digest == sha256Hex(secret);
  EXPECT_TRUE(kept);
}

// Catches a look-up that takes a secret near ours (one digit off, cut short, longer, without or
// with another prefix, in capitals) or misses the right one.
TEST(ApiTokens, AuthenticateTakesExactlyTheSecret) {
  ApiTokens tokens;
  auto other = tokens.create("other", kT0);
  auto created = tokens.create("mine", kT0);
  ASSERT_FALSE(created.refusal);
  const std::string secret = created.secret;
  std::string oneOff = secret;
  oneOff.back() = oneOff.back() == '0' ? '1' : '0';
  std::string upper = secret;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string wrong[] = {"", "pfw_", oneOff, secret.substr(0, secret.size() - 1), secret + "0",
                               secret.substr(4), "xyz_" + secret.substr(4), upper, created.token.id,
                               tokens.snapshotStored().back().digest};
  for (const auto& w : wrong) EXPECT_FALSE(tokens.authenticate(w, kT0)) << w;
  auto accepted = tokens.authenticate(secret, kT0);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->id, created.token.id);
  EXPECT_EQ(accepted->name, "mine");
  auto otherAccepted = tokens.authenticate(other.secret, kT0);
  ASSERT_TRUE(otherAccepted);
  EXPECT_EQ(otherAccepted->name, "other");
}

// Catches a store that grows without bound, or one that stays full after a revoke.
TEST(ApiTokens, CappedAtOneHundred) {
  ApiTokens tokens;
  std::string lastId;
  for (std::size_t i = 0; i < ApiTokens::kMaxTokens; ++i) {
    auto created = tokens.create("t" + std::to_string(i), kT0);
    ASSERT_FALSE(created.refusal) << i;
    lastId = created.token.id;
  }
  auto refused = tokens.create("one more", kT0);
  ASSERT_TRUE(refused.refusal);
  EXPECT_EQ(*refused.refusal, "令牌数量已达上限（100个），请先撤销不再使用的令牌");
  EXPECT_EQ(tokens.list().size(), ApiTokens::kMaxTokens);
  ASSERT_TRUE(tokens.revoke(lastId));
  EXPECT_FALSE(tokens.create("one more", kT0).refusal);
}

// Catches a revoke that leaves the token working, removes another one, or answers for an id
// that names nothing.
TEST(ApiTokens, RevokeEndsOnlyThatToken) {
  ApiTokens tokens;
  auto a = tokens.create("a", kT0);
  auto b = tokens.create("b", kT0 + 1s);
  EXPECT_FALSE(tokens.revoke("no-such-id"));
  EXPECT_FALSE(tokens.revoke(""));
  EXPECT_EQ(tokens.revoke(a.token.id), "a");
  EXPECT_FALSE(tokens.authenticate(a.secret, kT0));
  EXPECT_FALSE(tokens.holds(a.token.id));
  EXPECT_TRUE(tokens.authenticate(b.secret, kT0));
  EXPECT_TRUE(tokens.holds(b.token.id));
  EXPECT_FALSE(tokens.revoke(a.token.id));
  ASSERT_EQ(tokens.list().size(), 1u);
  EXPECT_EQ(tokens.list()[0].name, "b");
}

// Catches a last-used time that does not follow the clock, and use that would have the file
// written on every request, or never, or held off for good by a clock set back.
TEST(ApiTokens, UseMovesLastUsedAndAsksForASaveOnceAMinute) {
  ApiTokens tokens;
  auto a = tokens.create("a", kT0);
  auto b = tokens.create("b", kT0);
  EXPECT_FALSE(tokens.list()[0].lastUsed);
  struct Step {
    const std::string* secret;
    Duration at;
    bool saveDue;
  };
  const Step steps[] = {
      {&a.secret, 0s, true},   {&a.secret, 1s, false},  {&b.secret, 30s, false}, {&a.secret, 59s, false},
      {&a.secret, 60s, true},  {&b.secret, 61s, false}, {&a.secret, 119s, false}, {&b.secret, 120s, true},
      {&a.secret, 100s, true}, {&a.secret, 101s, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(step.at).count());
    auto accepted = tokens.authenticate(*step.secret, kT0 + step.at);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->saveDue, step.saveDue);
    for (const auto& listed : tokens.list()) {
      if (listed.id == accepted->id) {
        EXPECT_EQ(listed.lastUsed, kT0 + step.at);
      }
    }
  }
}

}  // namespace
}  // namespace pf
