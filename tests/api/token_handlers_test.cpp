/*
 * Exercises the panel's token routes and the guard in front of its API through HTTP requests to a
 * PanelHarness, then compares the answers with the activity log, the saved task file or the
 * manager's state. Management calls use the harness's logged-in session, while withToken sends a
 * bearer token without that session, which keeps the two ways in apart. A test logs in first,
 * creates its tokens through the routes and takes the secret from the create answer, since the
 * list does not carry it. Tests that depend on time hand the harness a ManualClock and move it
 * themselves.
 */
#include "api/token_handlers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "api/manual_clock.h"
#include "api/panel_harness.h"
#include "common/atomic_file.h"
#include "common/crypto.h"
#include "forward/loopback.h"
#include "web/pages.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using test::Headers;
using test::HttpResult;
using test::ManualClock;
using test::PanelHarness;

// A missing answer becomes JSON null, on which ["success"] yields null and fails the comparison. A
// body that is not JSON gives a discarded value instead of a parse exception.
nlohmann::ordered_json envelopeOf(const std::optional<HttpResult>& r) {
  if (!r) return nullptr;
  return nlohmann::ordered_json::parse(r->body, nullptr, false);
}

// Takes the headers by value, so the Authorization line goes into a copy and the caller's list can
// hold a Cookie for requests that send both. Only the harness's port is used, not its session, so
// without such a Cookie it is the token that gets the request in.
std::optional<HttpResult> withToken(PanelHarness& panel, const std::string& token, const std::string& method,
                                    const std::string& target, const std::string& body = {}, Headers headers = {}) {
  headers.emplace_back("Authorization", "Bearer " + token);
  return test::httpRequestWith(panel.port(), method, target, body, headers);
}

// Makes a token through the panel with the harness's session; returns the create answer.
nlohmann::ordered_json createToken(PanelHarness& panel, const std::string& name) {
  return panel.call("POST", "/api/tokens/create", nlohmann::json{{"name", name}}.dump());
}

bool logged(PanelHarness& panel, const std::string& text) {
  auto logs = panel.manager().activity().copyLogs();
  return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Looks through the console output too, because this one serves to prove absence: a token kept out
// of the activity log could still be printed.
bool loggedAnywhere(PanelHarness& panel, const std::string& text) {
  auto logs = panel.manager().activity().copyLogs();
  return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }) ||
         panel.console().out().find(text) != std::string::npos;
}

nlohmann::json savedFile(PanelHarness& panel) {
  return nlohmann::json::parse(panel.taskFileText().value_or("null"), nullptr, false);
}

// Catches answers out of the envelope, a list or a log line that carries the secret or its
// digest, a create that does not save, and refusals without their messages.
TEST(ApiTokenRoutes, CreateListRevoke) {
  PanelHarness panel;
  ASSERT_TRUE(panel.login());
  EXPECT_EQ(panel.request("GET", "/api/tokens")->body, "{\"success\":true,\"message\":\"\",\"data\":[]}\n");

  // The name goes in with two spaces before it and one after; the answer, the log line and the
  // list are expected to show it trimmed.
  auto created = createToken(panel, "  备份脚本 ");
  ASSERT_EQ(created["success"], true) << created.dump();
  EXPECT_EQ(created["message"], "令牌已创建");
  // ordered_json keeps the order in which the answer was written, so this compares the keys as
  // sent, and an extra field would fail it.
  std::vector<std::string> keys;
  for (auto it = created["data"].begin(); it != created["data"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"created", "id", "name", "token"}));
  const std::string secret = created["data"]["token"];
  const std::string id = created["data"]["id"];
  EXPECT_EQ(created["data"]["name"], "备份脚本");
  EXPECT_TRUE(logged(panel, "🔑 API令牌已创建: 备份脚本"));
  EXPECT_EQ(savedFile(panel)["apiTokens"][0]["digest"], sha256Hex(secret));

  // The taken name equals the trimmed name created above, and 65 x's are one more than the 64 the
  // message allows. A create without a name and a revoke without an id are still well-formed JSON,
  // so they get the answers for an empty name and an unknown token, not the parameter error.
  const struct {
    const char* what;
    std::string method;
    std::string target;
    std::string body;
    const char* message;
  } refusals[] = {
      {"GET create", "GET", "/api/tokens/create", R"({"name":"x"})", "方法不允许"},
      {"no body", "POST", "/api/tokens/create", "", "参数错误"},
      {"name a number", "POST", "/api/tokens/create", R"({"name":5})", "参数错误"},
      {"no name", "POST", "/api/tokens/create", "{}", "令牌名称不能为空"},
      {"taken name", "POST", "/api/tokens/create", R"({"name":"备份脚本"})", "令牌名称已存在"},
      {"long name", "POST", "/api/tokens/create", nlohmann::json{{"name", std::string(65, 'x')}}.dump(),
       "令牌名称不能超过64个字符"},
      {"GET revoke", "GET", "/api/tokens/revoke", R"({"id":"x"})", "方法不允许"},
      {"revoke, no body", "POST", "/api/tokens/revoke", "", "参数错误"},
      {"revoke unknown", "POST", "/api/tokens/revoke", R"({"id":"nope"})", "令牌不存在"},
      {"revoke empty", "POST", "/api/tokens/revoke", "{}", "令牌不存在"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    auto answer = envelopeOf(panel.request(r.method, r.target, r.body));
    EXPECT_EQ(answer, (nlohmann::ordered_json{{"success", false}, {"message", r.message}}));
  }

  auto second = createToken(panel, "deploy");
  ASSERT_EQ(second["success"], true);
  auto listed = panel.call("GET", "/api/tokens");
  // Two entries here also show that none of the refused creates above left a token behind.
  ASSERT_EQ(listed["data"].size(), 2u);
  for (const auto& entry : listed["data"]) {
    std::vector<std::string> entryKeys;
    for (auto it = entry.begin(); it != entry.end(); ++it) entryKeys.push_back(it.key());
    EXPECT_EQ(entryKeys, (std::vector<std::string>{"id", "name", "created", "lastUsed"}));
    EXPECT_EQ(entry["lastUsed"], kZeroTimeText);
  }
  EXPECT_EQ(listed["data"][0]["name"], "备份脚本");
  const std::string listBody = panel.request("GET", "/api/tokens")->body;
  // The raw body is searched, not the parsed fields, for three forms: the token, the token without
  // its four-character prefix, and the digest, which belongs in the file but not in an answer or a
  // log.
  for (const std::string& hidden : {secret, secret.substr(4), sha256Hex(secret)}) {
    EXPECT_EQ(listBody.find(hidden), std::string::npos);
    EXPECT_FALSE(loggedAnywhere(panel, hidden));
  }

  EXPECT_EQ(envelopeOf(panel.request("POST", "/api/tokens/revoke", nlohmann::json{{"id", id}}.dump())),
            (nlohmann::ordered_json{{"success", true}, {"message", "令牌已撤销"}}));
  EXPECT_TRUE(logged(panel, "🔑 API令牌已撤销: 备份脚本"));
  listed = panel.call("GET", "/api/tokens");
  ASSERT_EQ(listed["data"].size(), 1u);
  EXPECT_EQ(listed["data"][0]["name"], "deploy");
  EXPECT_EQ(savedFile(panel)["apiTokens"].size(), 1u);
}

// Catches a guard that takes a wrong or revoked token, lets a cookie vouch for a bad token, sends
// a token request to the login page, refuses a good token for want of a cookie, or reads a
// header of another scheme as a token.
TEST(ApiTokenGuard, Matrix) {
  PanelHarness panel;
  ASSERT_TRUE(panel.login());
  const std::string live = "session=" + panel.cookie();
  const std::string token = createToken(panel, "t")["data"]["token"];
  const std::string revoked = createToken(panel, "gone")["data"]["token"];
  // Tokens are listed in the order they were created, so index 1 is "gone".
  const std::string revokedId = panel.call("GET", "/api/tokens")["data"][1]["id"];
  ASSERT_EQ(panel.call("POST", "/api/tokens/revoke", nlohmann::json{{"id", revokedId}}.dump())["success"], true);
  std::string oneOff = token;
  // Changes the last character only, to b if it was a and to a otherwise, so the guess keeps the
  // prefix and length of a real token and is wrong in its value alone.
  oneOff.back() = oneOff.back() == 'a' ? 'b' : 'a';

  enum class Expect { Stats, Page, BadToken, Redirect, NotLoggedIn };
  // On an API path a Bearer header decides by itself: a good token passes beside a dead cookie,
  // and a bad one is refused beside a live cookie. A header without the Bearer scheme is ignored,
  // so Basic gets the stats with a live session and a redirect without one. On the page "/" a
  // token counts for nothing either way: a good one alone is redirected, and a wrong one beside a
  // live cookie still gets the page.
  const struct {
    const char* what;
    std::string authorization;  // empty: no header
    std::string cookie;
    const char* target;
    Expect expect;
  } cases[] = {
      {"token alone", "Bearer " + token, "", "/api/stats", Expect::Stats},
      {"scheme in lower case", "bearer " + token, "", "/api/stats", Expect::Stats},
      {"several spaces", "Bearer   " + token, "", "/api/stats", Expect::Stats},
      {"token beside a dead cookie", "Bearer " + token, "session=" + std::string(64, '0'), "/api/stats", Expect::Stats},
      {"wrong token beside a live cookie", "Bearer " + oneOff, live, "/api/stats", Expect::BadToken},
      {"revoked token", "Bearer " + revoked, "", "/api/stats", Expect::BadToken},
      {"token without prefix", "Bearer " + token.substr(4), "", "/api/stats", Expect::BadToken},
      {"scheme without token", "Bearer", "", "/api/stats", Expect::BadToken},
      {"empty token", "Bearer ", "", "/api/tasks", Expect::BadToken},
      {"token as the whole header", token, "", "/api/stats", Expect::Redirect},
      {"other scheme, live cookie", "Basic dXNlcjpwYXNz", live, "/api/stats", Expect::Stats},
      {"other scheme, no cookie", "Basic dXNlcjpwYXNz", "", "/api/stats", Expect::Redirect},
      {"wrong token on an unknown api path", "Bearer " + oneOff, "", "/api/nothing", Expect::BadToken},
      {"token on the page", "Bearer " + token, "", "/", Expect::Redirect},
      {"wrong token on the page, live cookie", "Bearer " + oneOff, live, "/", Expect::Page},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Headers headers;
    if (!c.authorization.empty()) headers.emplace_back("Authorization", c.authorization);
    if (!c.cookie.empty()) headers.emplace_back("Cookie", c.cookie);
    auto r = test::httpRequestWith(panel.port(), "GET", c.target, {}, headers);
    ASSERT_TRUE(r);
    switch (c.expect) {
      case Expect::Stats:
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(envelopeOf(r)["data"]["version"], "2.1.0") << r->body;
        break;
      case Expect::Page:
        EXPECT_EQ(r->body, web::kIndexPage);
        break;
      case Expect::BadToken:
        // A bad token is answered in the API's envelope with status 200, so a script reads JSON
        // and is not sent to the login page.
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(r->response[http::field::content_type], "application/json");
        EXPECT_EQ(r->body, "{\"success\":false,\"message\":\"令牌无效\"}\n");
        break;
      case Expect::Redirect:
        EXPECT_EQ(r->status, 302u);
        break;
      case Expect::NotLoggedIn:
        EXPECT_EQ(envelopeOf(r)["message"], "未登录");
        break;
    }
    // Every case here sends guesses from one address: keep the throttle out of the table.
    loginThrottle().clear();
  }
}

// Catches a token that reaches only some of the guarded routes, or gets other answers there
// than a session does.
TEST(ApiTokenGuard, SameAnswersAsASession) {
  PanelHarness panel;
  ASSERT_TRUE(panel.login());
  const std::string token = createToken(panel, "script")["data"]["token"];
  for (const char* target : {"/api/tasks", "/api/logs", "/api/settings/get", "/api/tokens"}) {
    SCOPED_TRACE(target);
    auto bySession = panel.request("GET", target);
    auto byToken = withToken(panel, token, "GET", target);
    ASSERT_TRUE(bySession && byToken);
    EXPECT_EQ(envelopeOf(byToken)["success"], true) << byToken->body;
    // The log grows and the token list shows the token's own use; the rest must read the same.
    if (std::string(target) != "/api/logs" && std::string(target) != "/api/tokens") {
      EXPECT_EQ(byToken->body, bySession->body);
    }
  }
  auto added = envelopeOf(withToken(panel, token, "POST", "/api/task/add",
                                    R"({"name":"api","listenPort":")" + std::to_string(test::refusingPort()) +
                                        R"(","targetAddr":"127.0.0.1:1"})"));
  ASSERT_EQ(added["success"], true) << added.dump();
  EXPECT_EQ(envelopeOf(withToken(panel, token, "POST", "/api/task/delete",
                                 nlohmann::json{{"id", added["data"]["id"]}}.dump()))["message"],
            "任务已删除");
  EXPECT_EQ(envelopeOf(withToken(panel, token, "POST", "/api/save"))["message"], "配置保存成功");
  // The wrong method is refused by the route itself, which shows that the request got past the
  // guard.
  EXPECT_EQ(envelopeOf(withToken(panel, token, "GET", "/api/task/add"))["message"], "方法不允许");
}

// Catches a last-used time that ignores the manager's clock, and use that writes the file on every
// request (or never): the file follows at most once a minute, memory at once.
TEST(ApiTokenGuard, LastUsedMovesAndIsSavedOnceAMinute) {
  ManualClock clock;
  PanelHarness panel({}, clock.function());
  ASSERT_TRUE(panel.login());
  const std::string token = createToken(panel, "script")["data"]["token"];
  // Read through the session, so looking at the list does not itself move the time.
  auto listedLastUsed = [&] { return std::string(panel.call("GET", "/api/tokens")["data"][0]["lastUsed"]); };
  auto savedLastUsed = [&] { return std::string(savedFile(panel)["apiTokens"][0]["lastUsed"]); };
  EXPECT_EQ(listedLastUsed(), kZeroTimeText);
  EXPECT_EQ(savedLastUsed(), kZeroTimeText);

  // The first use, at 10s, is saved at once. Those at 20s and 69s come 10 and 59 seconds after
  // that save and stay in memory; 70s is a full 60 seconds after it and is written. 75s is again
  // too soon, and 200s, 130 seconds after the save at 70s, is written.
  const struct {
    Duration at;
    Duration savedAt;  // the last use the file holds after this one
  } steps[] = {{10s, 10s}, {20s, 10s}, {69s, 10s}, {70s, 70s}, {75s, 70s}, {200s, 200s}};
  for (const auto& step : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(step.at).count());
    clock.set(step.at);
    ASSERT_EQ(envelopeOf(withToken(panel, token, "GET", "/api/stats"))["success"], true);
    EXPECT_EQ(listedLastUsed(), formatRfc3339Local(clock.now()));
    EXPECT_EQ(savedLastUsed(), formatRfc3339Utc(ManualClock::base() + step.savedAt));
  }
  // Any other save writes the latest use too.
  clock.set(210s);
  ASSERT_EQ(envelopeOf(withToken(panel, token, "GET", "/api/stats"))["success"], true);
  // The use at 210s comes 10 seconds after the last save, so it is in memory only until this save
  // writes it.
  ASSERT_EQ(panel.call("POST", "/api/save")["success"], true);
  EXPECT_EQ(savedLastUsed(), formatRfc3339Utc(ManualClock::base() + 210s));
}

// Catches wrong tokens that do not count toward the address's login throttle, a throttle that
// then shuts out valid tokens, or one that reaches other addresses.
TEST(ApiTokenGuard, WrongTokensCountTowardTheLoginThrottle) {
  ManualClock clock;
  PanelHarness panel({}, clock.function());
  ASSERT_TRUE(panel.login());
  const std::string token = createToken(panel, "script")["data"]["token"];
  // Starts the count from nothing, so that the five guesses below are what fills it.
  loginThrottle().clear();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(envelopeOf(withToken(panel, "pfw_" + std::string(64, 'f'), "GET", "/api/tasks"))["message"], "令牌无效");
  }
  // The password is right, as the later logins show, so the refusal comes from the five token
  // guesses made from the same address.
  auto login = test::httpRequestWith(panel.port(), "POST", "/api/auth/login", R"({"password":"secret"})", {});
  EXPECT_EQ(envelopeOf(login), (nlohmann::ordered_json{{"success", false}, {"message", "登录尝试过多，请稍后再试"}}));
  EXPECT_EQ(envelopeOf(withToken(panel, token, "GET", "/api/tasks"))["success"], true);
  auto elsewhere = test::httpRequestWith(panel.port(), "POST", "/api/auth/login", R"({"password":"secret"})", {},
                                         "127.0.0.2");
  EXPECT_EQ(envelopeOf(elsewhere)["message"], "登录成功");
  // The guesses were made at the clock's start; 61 seconds on, the same login from the same
  // address is let in again.
  clock.set(61s);
  login = test::httpRequestWith(panel.port(), "POST", "/api/auth/login", R"({"password":"secret"})", {});
  EXPECT_EQ(envelopeOf(login)["message"], "登录成功");
}

// Catches a password change or a logout that takes the tokens with it, and a change made with a
// token that keeps a session alive because the request happened to carry its cookie.
TEST(ApiTokenGuard, PasswordChangeAndLogoutLeaveTokens) {
  PanelHarness panel;
  ASSERT_TRUE(panel.login("old"));
  const std::string token = createToken(panel, "script")["data"]["token"];
  ASSERT_EQ(panel.call("POST", "/api/auth/change-password", R"({"oldPassword":"old","newPassword":"new"})")["message"],
            "密码修改成功");
  EXPECT_EQ(envelopeOf(withToken(panel, token, "GET", "/api/tasks"))["success"], true);
  ASSERT_EQ(panel.call("POST", "/api/auth/logout")["message"], "已登出");
  EXPECT_EQ(envelopeOf(withToken(panel, token, "GET", "/api/tasks"))["success"], true);

  ASSERT_TRUE(panel.login("new"));
  const std::string session = panel.cookie();
  // Carries a token and a live session's cookie at once. The token vouches for the request, so the
  // cookie does not mark a session to be spared.
  auto changed = withToken(panel, token, "POST", "/api/auth/change-password",
                           R"({"oldPassword":"new","newPassword":"newer"})", {{"Cookie", "session=" + session}});
  EXPECT_EQ(envelopeOf(changed)["message"], "密码修改成功");
  // No session is left, including the one whose cookie was sent, while the token still works and
  // is still listed.
  EXPECT_EQ(panel.manager().panelState().sessions().size(), 0u);
  EXPECT_EQ(envelopeOf(withToken(panel, token, "GET", "/api/tasks"))["success"], true);
  EXPECT_EQ(panel.manager().panelState().apiTokens().list().size(), 1u);
}

}  // namespace
}  // namespace pf
