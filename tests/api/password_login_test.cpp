#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <vector>

#include "api/panel_harness.h"
#include "api/password_checks.h"
#include "common/atomic_file.h"
#include "tasks/password_hash.h"

namespace pf {
namespace {

using test::HttpResult;
using test::PanelHarness;

constexpr const char* kUpgraded = "🔐 密码存储已升级";
constexpr const char* kUnreadable = "⚠️ 配置中的密码摘要无法识别";

std::optional<HttpResult> login(PanelHarness& panel, const std::string& password,
                                const std::string& source = {}) {
  return test::httpRequestWith(panel.port(), "POST", "/api/auth/login",
                               nlohmann::json{{"password", password}}.dump(), {}, source);
}

std::string messageOf(const std::optional<HttpResult>& r) {
  if (!r) return "<no answer>";
  return nlohmann::json::parse(r->body, nullptr, false).value("message", "<none>");
}

int loggedCount(PanelHarness& panel, const std::string& line) {
  auto logs = panel.manager().activity().copyLogs();
  return static_cast<int>(std::count_if(logs.begin(), logs.end(),
                                        [&](const std::string& l) { return l.find(line) != std::string::npos; }));
}

// The panel as a gateway started on a tasks.json holding this passwordHash.
void loadStored(PanelHarness& panel, const std::string& stored) {
  ASSERT_FALSE(writeFileAtomically(panel.dir() / "tasks.json",
                                   nlohmann::json{{"tasks", nlohmann::json::array()}, {"passwordHash", stored}}.dump()));
  panel.manager().taskFile().load();
}

// Catches an old digest no longer accepted, not upgraded at its first success (in memory and on
// disk), upgraded by a wrong password, or upgraded again at every login.
TEST(PasswordLogin, OldDigestLogsInAndIsUpgraded) {
  PanelHarness panel;
  const std::string legacy = legacyPasswordDigest("secret");
  loadStored(panel, legacy);
  EXPECT_EQ(loggedCount(panel, kUnreadable), 0);

  EXPECT_EQ(messageOf(login(panel, "wrong")), "密码错误");
  EXPECT_EQ(messageOf(login(panel, "")), "密码错误");
  EXPECT_EQ(panel.manager().panelState().getPasswordHash(), legacy);
  EXPECT_EQ(loggedCount(panel, kUpgraded), 0);

  EXPECT_EQ(messageOf(login(panel, "secret")), "登录成功");
  const std::string upgraded = panel.manager().panelState().getPasswordHash();
  EXPECT_EQ(upgraded.rfind("$scrypt$ln=15,r=8,p=1$", 0), 0u) << upgraded;
  EXPECT_EQ(checkPassword(upgraded, "secret"), PasswordCheck::Match);
  EXPECT_EQ(panel.savedPasswordHash(), upgraded);
  EXPECT_EQ(loggedCount(panel, kUpgraded), 1);

  // The new form now answers, and the old digest is gone for good.
  EXPECT_EQ(messageOf(login(panel, "wrong")), "密码错误");
  EXPECT_EQ(messageOf(login(panel, "secret")), "登录成功");
  EXPECT_EQ(panel.manager().panelState().getPasswordHash(), upgraded);
  EXPECT_EQ(loggedCount(panel, kUpgraded), 1);
}

// Catches a change of password through an old digest that keeps the digest, or an upgrade on top.
TEST(PasswordLogin, ChangeFromAnOldDigestStoresTheNewForm) {
  PanelHarness panel;
  loadStored(panel, legacyPasswordDigest("old"));
  ASSERT_TRUE(panel.login("old"));
  // That login upgraded it already; a change from the old digest itself is the same path again.
  panel.manager().panelState().setPasswordHash(legacyPasswordDigest("old"));
  EXPECT_EQ(panel.call("POST", "/api/auth/change-password", R"({"oldPassword":"wrong","newPassword":"new"})")["message"],
            "原密码错误");
  EXPECT_EQ(panel.call("POST", "/api/auth/change-password", R"({"oldPassword":"old","newPassword":"new"})")["message"],
            "密码修改成功");
  const std::string stored = panel.manager().panelState().getPasswordHash();
  EXPECT_EQ(stored.rfind("$scrypt$", 0), 0u) << stored;
  EXPECT_EQ(checkPassword(stored, "new"), PasswordCheck::Match);
  EXPECT_EQ(panel.savedPasswordHash(), stored);
}

// Catches a broken stored text that crashes the panel, lets some password in, is taken for "no
// password" (so the next login would set one), is rewritten, or is not reported at load.
TEST(PasswordLogin, MalformedStoredValuesRefuseEveryLogin) {
  const std::string salt = "c2FsdHNhbHRzYWx0c2FsdA";
  const std::string hash = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const std::string cases[] = {
      "$scrypt$ln=40,r=8,p=1$" + salt + "$" + hash,          // absurd N
      "$scrypt$ln=15,r=0,p=1$" + salt + "$" + hash,          // r zero
      "$scrypt$ln=15,r=8,p=99999999999$" + salt + "$" + hash,  // huge p
      "$scrypt$ln=20,r=16,p=16$" + salt + "$" + hash,        // 32 GiB
      "$scrypt$ln=15,r=8,p=1$c2Fsd!NhbHRzYWx0c2FsdA$" + hash,  // bad base64
      "$scrypt$ln=15,r=8,p=1$" + salt + "$" + hash.substr(0, 20),  // truncated
      "$scrypt$ln=15,r=8,p=1$" + salt,                       // truncated before the hash
      "$pbkdf2-sha256$i=1000$" + salt + "$" + hash,          // wrong algorithm
      std::string(63, 'a'),                                  // a digest one short
      "plain secret",
  };
  PanelHarness panel;
  for (const auto& stored : cases) {
    SCOPED_TRACE(stored);
    loginThrottle().clear();
    const int before = loggedCount(panel, kUnreadable);
    loadStored(panel, stored);
    EXPECT_EQ(loggedCount(panel, kUnreadable), before + 1);
    for (const char* password : {"secret", "", "plain secret"}) {
      EXPECT_EQ(messageOf(login(panel, password)), "密码错误") << password;
    }
    EXPECT_EQ(panel.call("GET", "/api/auth/check")["data"]["hasPassword"], true);
    EXPECT_EQ(panel.manager().panelState().getPasswordHash(), stored);
    EXPECT_EQ(panel.manager().panelState().sessions().size(), 0u);
  }
  EXPECT_EQ(loggedCount(panel, kUpgraded), 0);
}

// Catches two gateways (or two changes) giving one password the same text: an unsalted or fixed salt.
TEST(PasswordLogin, SamePasswordStoresDifferentTexts) {
  PanelHarness first, second;
  ASSERT_TRUE(first.login("same password"));
  ASSERT_TRUE(second.login("same password"));
  const std::string a = first.manager().panelState().getPasswordHash();
  const std::string b = second.manager().panelState().getPasswordHash();
  EXPECT_NE(a, b);
  EXPECT_EQ(first.savedPasswordHash(), a);
  EXPECT_EQ(second.savedPasswordHash(), b);
  EXPECT_EQ(first.call("POST", "/api/auth/change-password",
                       R"({"oldPassword":"same password","newPassword":"same password"})")["message"],
            "密码修改成功");
  EXPECT_NE(first.manager().panelState().getPasswordHash(), a);
}

// Catches concurrent logins running more derivations at once than the process-wide bound: from
// eight addresses at once, so the per-address throttle cannot be what holds them back.
TEST(PasswordLogin, ConcurrentChecksStayWithinTheBound) {
  PanelHarness panel;
  ASSERT_TRUE(panel.login("secret"));
  passwordChecks().resetPeak();
  std::vector<std::future<std::string>> answers;
  for (int i = 1; i <= 8; ++i) {
    answers.push_back(std::async(std::launch::async, [&panel, i] {
      return messageOf(login(panel, "secret", "127.0.0." + std::to_string(i)));
    }));
  }
  for (auto& answer : answers) EXPECT_EQ(answer.get(), "登录成功");
  EXPECT_GE(passwordChecks().peak(), 1);
  EXPECT_LE(passwordChecks().peak(), 2);
}

// Catches a login or change that derives without a slot, waits for one for ever, or counts a
// refusal for lack of one as a wrong password.
TEST(PasswordLogin, NoFreeSlotRefusesAfterAShortWait) {
  PanelHarness panel;
  ASSERT_TRUE(panel.login("secret"));
  {
    auto a = passwordChecks().acquire();
    auto b = passwordChecks().acquire();
    ASSERT_TRUE(a && b);
    auto r = login(panel, "secret");
    EXPECT_EQ(messageOf(r), "登录尝试过多，请稍后再试");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->response.count(test::http::field::set_cookie));
    EXPECT_EQ(panel.call("POST", "/api/auth/change-password", R"({"oldPassword":"secret","newPassword":"new"})")["message"],
              "登录尝试过多，请稍后再试");
  }
  EXPECT_EQ(checkPassword(panel.manager().panelState().getPasswordHash(), "secret"), PasswordCheck::Match);
  EXPECT_EQ(messageOf(login(panel, "secret")), "登录成功");
}

}  // namespace
}  // namespace pf
