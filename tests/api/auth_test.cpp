#include "api/auth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <set>

#include "api/manual_clock.h"
#include "api/panel_harness.h"
#include "common/atomic_file.h"
#include "tasks/password_hash.h"
#include "web/pages.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using test::Headers;
using test::HttpResult;
using test::ManualClock;
using test::PanelHarness;

// The guard picks the form of its refusal from this header's exact value: "XMLHttpRequest" gets a
// JSON envelope, while a missing header or "xmlhttprequest" gets the redirect meant for a page.
constexpr const char* kScriptHeader = "X-Requested-With";
// Has the shape of a generated id, 64 lowercase hex digits, so the cases that present it test the
// lookup of a well-formed id and not its format.
const std::string kUnknownId(64, '0');

// Sends only the headers it is given. panel.request differs in that it presents the harness's
// cookie and, unless its last argument is false, the script header too, so tests use send when
// they need a client without a session or with a cookie of their own making.
std::optional<HttpResult> send(PanelHarness& panel, const std::string& method,
                               const std::string& target, const Headers& headers,
                               const std::string& body = {}) {
  return test::httpRequestWith(panel.port(), method, target, body, headers);
}

// Text that is not JSON comes back as a discarded value instead of throwing here. The value()
// calls in expectEnvelope need an object and throw on it, so a malformed body still fails the
// test.
nlohmann::json envelopeOf(const HttpResult& r) {
  return nlohmann::json::parse(r.body, nullptr, false);
}

// Searches a copy of the activity log for the text as a substring, so an entry that has more
// around it still matches.
bool logged(PanelHarness& panel, const std::string& line) {
  auto logs = panel.manager().activity().copyLogs();
  return std::any_of(logs.begin(), logs.end(),
                     [&](const std::string& l) { return l.find(line) != std::string::npos; });
}

// Refusals are expected with status 200 as well: success or failure is told by the envelope, not
// by the HTTP status. The function returns void because gtest's ASSERT macros may only be used
// where a plain return is possible.
void expectEnvelope(const std::optional<HttpResult>& r, bool success, const std::string& message) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->response[http::field::content_type], "application/json");
  auto env = envelopeOf(*r);
  // The fallbacks are chosen to fail: a missing "success" reads as the opposite of what is
  // expected, and a missing "message" as a text no caller passes.
  EXPECT_EQ(env.value("success", !success), success) << r->body;
  EXPECT_EQ(env.value("message", "<none>"), message) << r->body;
}

// Catches new passwords stored unsalted, in the old digest form, or with the salt reused.
TEST(AuthHash, NewPasswordsAreSaltedScrypt) {
  const std::string first = hashPassword("secret");
  const std::string second = hashPassword("secret");
  EXPECT_EQ(first.rfind("$scrypt$ln=15,r=8,p=1$", 0), 0u) << first;
  EXPECT_NE(first, second);
  EXPECT_NE(first, legacyPasswordDigest("secret"));
  EXPECT_EQ(checkPassword(first, "secret"), PasswordCheck::Match);
  EXPECT_EQ(checkPassword(second, "secret"), PasswordCheck::Match);
}

// Catches short, uppercase or repeating session identifiers.
TEST(AuthSessionId, SixtyFourLowercaseHexDigitsAndFresh) {
  std::set<std::string> seen;
  // Each id goes into a set, which drops repeats, so a final size of 20 means that all twenty
  // differ. The result is an optional and is checked before it is read.
  for (int i = 0; i < 20; ++i) {
    auto id = generateSessionID();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 64u);
    EXPECT_TRUE(std::all_of(id->begin(), id->end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 20u);
}

// Catches cookie lookups matching by prefix, missing a later pair or header, or keeping quotes.
TEST(AuthCookie, FindsExactlyTheNamedCookie) {
  struct Case {
    std::vector<std::string> headers;
    std::optional<std::string> value;
  };
  // The name must match whole and in the same letter case, and the first usable pair wins, in
  // header order. An absent cookie gives nullopt, whereas "session=" and a bare "session" give an
  // empty string; the guard answers those two situations differently. A pair whose value holds a
  // backslash is passed over, so in the last row the search goes on to "good".
  const Case cases[] = {
      {{}, std::nullopt},
      {{"session=abc"}, "abc"},
      {{"a=1; session=abc; b=2"}, "abc"},
      {{"a=1;session=abc"}, "abc"},
      {{"xsession=abc; sessions=def"}, std::nullopt},
      {{"Session=abc"}, std::nullopt},
      {{"a=1", "session=second"}, "second"},
      {{"session=first; session=second"}, "first"},
      {{"session=\"quoted\""}, "quoted"},
      {{"session="}, ""},
      {{"session"}, ""},
      {{"session=bad\\value; session=good"}, "good"},
  };
  for (const auto& c : cases) {
    HttpRequest req{http::verb::get, "/", 11};
    req.set(http::field::host, "localhost");
    // insert adds a further Cookie line for each entry, while set would replace the one before;
    // the row with "a=1" and "session=second" needs both lines in the request.
    for (const auto& h : c.headers) req.insert(http::field::cookie, h);
    EXPECT_EQ(findCookie(req, "session"), c.value) << (c.headers.empty() ? "" : c.headers.back());
  }
}

// Catches a guard passing dead sessions, refusing live ones, or mixing script and page answers.
TEST(AuthGuard, Matrix) {
  ManualClock clock;
  PanelHarness panel({}, clock.function());
  ASSERT_TRUE(panel.login());
  const std::string live = "session=" + panel.cookie();

  // NotLoggedIn means that no session cookie came at all. Expired covers a session cookie whose id
  // is not live, whether it was never issued, is empty or has run out. Redirect is the answer to
  // both when the request is not marked as a script's.
  enum class Expect { Page, Redirect, NotLoggedIn, Expired };
  struct Case {
    const char* what;
    std::string cookie;  // empty: no Cookie header
    const char* header;  // value of X-Requested-With, or null
    Duration sinceLogin;
    const char* target;
    Expect expect;
  };
  // A session lasts 24 hours, last instant included: at 24h the index is still served, and one
  // second later it is refused. "session=" counts as a presented cookie, so it draws the expired
  // answer and not the one for a missing login. An unmatched path gets the index once the guard
  // has passed it.
  const Case cases[] = {
      {"no cookie, script", "", "XMLHttpRequest", 0s, "/", Expect::NotLoggedIn},
      {"no cookie, page", "", nullptr, 0s, "/", Expect::Redirect},
      {"no cookie, lowercase header", "", "xmlhttprequest", 0s, "/", Expect::Redirect},
      {"other cookie only, script", "theme=dark", "XMLHttpRequest", 0s, "/", Expect::NotLoggedIn},
      {"unknown id, script", "session=" + kUnknownId, "XMLHttpRequest", 0s, "/", Expect::Expired},
      {"unknown id, page", "session=" + kUnknownId, nullptr, 0s, "/", Expect::Redirect},
      {"empty id, script", "session=", "XMLHttpRequest", 0s, "/", Expect::Expired},
      {"live, page", live, nullptr, 0s, "/", Expect::Page},
      {"live, script", live, "XMLHttpRequest", 0s, "/", Expect::Page},
      {"live among other cookies", "a=1; " + live + "; b=2", nullptr, 0s, "/", Expect::Page},
      {"live on an unmatched path", live, nullptr, 0s, "/no/such/page", Expect::Page},
      {"one second before expiry", live, nullptr, 24h - 1s, "/", Expect::Page},
      {"at the expiry instant", live, nullptr, 24h, "/", Expect::Page},
      {"one second after expiry, script", live, "XMLHttpRequest", 24h + 1s, "/", Expect::Expired},
      {"one second after expiry, page", live, nullptr, 24h + 1s, "/", Expect::Redirect},
      {"expired, lowercase header", live, "xmlhttprequest", 24h + 1s, "/", Expect::Redirect},
      {"expired on another guarded route", live, "XMLHttpRequest", 48h, "/api/stats",
       Expect::Expired},
      {"no cookie on another guarded route", "", nullptr, 0s, "/api/stats", Expect::Redirect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The offset is counted from the clock's base, not from the row before, so rows don't depend
    // on their order and the last one can return to 0s after the 48h row.
    clock.set(c.sinceLogin);
    Headers headers;
    if (!c.cookie.empty()) headers.emplace_back("Cookie", c.cookie);
    if (c.header) headers.emplace_back(kScriptHeader, c.header);
    auto r = send(panel, "GET", c.target, headers);
    ASSERT_TRUE(r);
    switch (c.expect) {
      case Expect::Page:
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(r->body, web::kIndexPage);
        break;
      case Expect::Redirect:
        EXPECT_EQ(r->status, 302u);
        EXPECT_EQ(r->response[http::field::location], "/login");
        EXPECT_EQ(r->response[http::field::content_type], "text/html; charset=utf-8");
        EXPECT_EQ(r->body, "<a href=\"/login\">Found</a>.\n\n");
        break;
      case Expect::NotLoggedIn:
        expectEnvelope(r, false, "未登录");
        break;
      case Expect::Expired:
        expectEnvelope(r, false, "会话已过期");
        break;
    }
  }
  // The guard itself never drops entries: only logins do.
  EXPECT_EQ(panel.manager().panelState().sessions().size(), 1u);
}

// Catches a redirect that carries a body or a type for methods other than GET.
TEST(AuthGuard, RedirectOfPostHasNoBody) {
  // With neither cookie nor script header the guard redirects, as it does for a GET. Only the
  // short HTML link, which the matrix test expects for GET, is left out.
  PanelHarness panel;
  auto r = send(panel, "POST", "/", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302u);
  EXPECT_EQ(r->response[http::field::location], "/login");
  EXPECT_EQ(r->body, "");
}

// Catches a first login storing an empty password, skipping file or log, or a bare cookie.
TEST(AuthLogin, FirstPasswordFlow) {
  ManualClock clock;
  PanelHarness panel({}, clock.function());

  auto check = panel.call("GET", "/api/auth/check");
  EXPECT_EQ(check, nlohmann::ordered_json::parse(
                       R"({"success":true,"message":"","data":{"hasPassword":false}})"));

  auto empty = panel.request("POST", "/api/auth/login", R"({"password":""})");
  expectEnvelope(empty, false, "密码不能为空");
  EXPECT_FALSE(empty->response.count(http::field::set_cookie));
  EXPECT_EQ(panel.manager().panelState().getPasswordHash(), "");
  EXPECT_FALSE(std::filesystem::exists(panel.dir() / "tasks.json"));

  auto first = panel.request("POST", "/api/auth/login", R"({"password":"secret"})");
  expectEnvelope(first, true, "登录成功");
  EXPECT_EQ(first->body, "{\"success\":true,\"message\":\"登录成功\"}\n");
  const std::string stored = panel.manager().panelState().getPasswordHash();
  EXPECT_EQ(stored.rfind("$scrypt$ln=15,r=8,p=1$", 0), 0u) << stored;
  EXPECT_EQ(checkPassword(stored, "secret"), PasswordCheck::Match);
  EXPECT_EQ(panel.savedPasswordHash(), stored);
  EXPECT_TRUE(logged(panel, "🔐 初始密码已设置"));

  std::string setCookie(first->response[http::field::set_cookie]);
  ASSERT_EQ(setCookie.rfind("session=", 0), 0u) << setCookie;
  std::string id = setCookie.substr(8, 64);
  EXPECT_EQ(setCookie,
            "session=" + id +
                "; Path=/; Expires=Sat, 03 Jan 2026 03:04:05 GMT; HttpOnly; SameSite=Strict");
  EXPECT_EQ(panel.manager().panelState().sessions().expiryOf(id), ManualClock::base() + 24h);

  check = panel.call("GET", "/api/auth/check");
  EXPECT_EQ(check, nlohmann::ordered_json::parse(
                       R"({"success":true,"message":"","data":{"hasPassword":true}})"));
}

// Catches logins accepting a wrong or empty password, or refusals that touch sessions or digest.
TEST(AuthLogin, RefusalsLeaveEverythingAsItWas) {
  PanelHarness panel;
  ASSERT_TRUE(panel.login("secret"));
  const std::string digest = panel.manager().panelState().getPasswordHash();
  struct Case {
    const char* method;
    const char* body;
    const char* message;
  };
  // A missing password is read as an empty one and counts as wrong, while an empty body or a
  // number in place of the text is a parameter error. Methods are compared exactly, so "post" is
  // refused like GET. Four rows reach the password check; one more would make the successful login
  // at the end the sixth counted attempt, which the throttle refuses.
  const Case cases[] = {
      {"POST", R"({"password":"wrong"})", "密码错误"},
      {"POST", R"({"password":""})", "密码错误"},
      {"POST", R"({})", "密码错误"},
      {"POST", R"({"password":"Secret"})", "密码错误"},
      {"POST", "", "参数错误"},
      {"POST", R"({"password":5})", "参数错误"},
      {"GET", R"({"password":"secret"})", "方法不允许"},
      {"post", R"({"password":"secret"})", "方法不允许"},
  };
  for (const auto& c : cases) {
    auto r = send(panel, c.method, "/api/auth/login", {}, c.body);
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    expectEnvelope(r, false, c.message);
    EXPECT_FALSE(r->response.count(http::field::set_cookie));
  }
  EXPECT_EQ(panel.manager().panelState().getPasswordHash(), digest);
  // The one session is that of the login at the top of the test; no refusal added or removed any.
  EXPECT_EQ(panel.manager().panelState().sessions().size(), 1u);

  // Keys are matched without regard to letter case.
  auto r = send(panel, "POST", "/api/auth/login", {}, R"({"PASSWORD":"secret"})");
  expectEnvelope(r, true, "登录成功");
}

// Catches a first-login path reachable through a wrong method or a bad body.
TEST(AuthLogin, MethodAndBodyCheckedBeforeFirstPassword) {
  // No password is stored yet, so a request that got as far as the password step would make "x"
  // the panel's password. The empty digest and the missing file show that none did.
  PanelHarness panel;
  for (const char* method : {"GET", "post", "PUT"}) {
    expectEnvelope(send(panel, method, "/api/auth/login", {}, R"({"password":"x"})"), false,
                   "方法不允许");
  }
  expectEnvelope(send(panel, "POST", "/api/auth/login", {}, "not json"), false, "参数错误");
  EXPECT_EQ(panel.manager().panelState().getPasswordHash(), "");
  EXPECT_FALSE(std::filesystem::exists(panel.dir() / "tasks.json"));
}

// Catches expired sessions kept in memory for ever, or live ones (even at expiry) dropped.
TEST(AuthLogin, ExpiredSessionsDroppedOnNextLogin) {
  ManualClock clock;
  PanelHarness panel({}, clock.function());
  ASSERT_TRUE(panel.login());
  const std::string first = panel.cookie();
  // Every login opens a session of its own and leaves earlier ones in place. Two are made at 0s
  // and a third at 1h, so they end at 24h, 24h and 25h.
  ASSERT_TRUE(panel.login());
  clock.set(1h);
  ASSERT_TRUE(panel.login());
  const std::string third = panel.cookie();
  EXPECT_EQ(panel.manager().panelState().sessions().size(), 3u);

  // At the first two's expiry instant they are still live.
  clock.set(24h);
  ASSERT_TRUE(panel.login());
  EXPECT_EQ(panel.manager().panelState().sessions().size(), 4u);

  // One second past their end the first two go, and this login adds one: 4 - 2 + 1 = 3. The
  // session made at 1h has almost an hour left and must stay.
  clock.set(24h + 1s);
  ASSERT_TRUE(panel.login());
  EXPECT_EQ(panel.manager().panelState().sessions().size(), 3u);
  EXPECT_FALSE(panel.manager().panelState().sessions().expiryOf(first).has_value());
  EXPECT_TRUE(panel.manager().panelState().sessions().expiryOf(third).has_value());
}

// Catches a logout leaving its session usable, failing without a cookie, or a cookie kept.
TEST(AuthLogout, WithAndWithoutCookie) {
  ManualClock clock;
  PanelHarness panel({}, clock.function());
  ASSERT_TRUE(panel.login());
  const std::string id = panel.cookie();
  // The expiry lies one hour before the clock's base of 03:04:05, and a browser drops a cookie
  // whose expiry has passed. Path has to be the same as at login, because a browser treats another
  // path as another cookie.
  const std::string cleared =
      "session=; Path=/; Expires=Fri, 02 Jan 2026 02:04:05 GMT; HttpOnly; SameSite=Strict";

  auto out = panel.request("GET", "/api/auth/logout");
  expectEnvelope(out, true, "已登出");
  EXPECT_EQ(out->response[http::field::set_cookie], cleared);
  EXPECT_FALSE(panel.manager().panelState().sessions().expiryOf(id).has_value());
  // The answer is "expired" and not "not logged in" because a session cookie is still presented;
  // it is the server's entry that is gone. Leaving out the script header on the next request turns
  // the same refusal into a redirect.
  expectEnvelope(panel.request("GET", "/"), false, "会话已过期");
  auto page = panel.request("GET", "/", {}, false);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 302u);

  // Logging out needs no session: without a cookie it reports success and clears the browser's
  // cookie all the same. The first logout used GET and this one uses POST, so both methods have to
  // work.
  panel.setCookie("");
  auto bare = panel.request("POST", "/api/auth/logout");
  expectEnvelope(bare, true, "已登出");
  EXPECT_EQ(bare->response[http::field::set_cookie], cleared);
}

// Catches a logout that removes other sessions than the one presented.
TEST(AuthLogout, RemovesOnlyItsOwnSession) {
  PanelHarness panel;
  ASSERT_TRUE(panel.login());
  const std::string kept = panel.cookie();
  ASSERT_TRUE(panel.login());
  // The harness presents the cookie of its latest login, so this ends the second session. The
  // first one, kept aside, must still open the index.
  expectEnvelope(panel.request("GET", "/api/auth/logout"), true, "已登出");
  panel.setCookie(kept);
  auto r = panel.request("GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, web::kIndexPage);
}

// Catches a change checking out of order, taking a wrong old password, ending its own session, no save.
TEST(AuthChangePassword, Flow) {
  PanelHarness panel;
  ASSERT_TRUE(panel.login("old"));
  const std::string oldDigest = panel.manager().panelState().getPasswordHash();
  struct Case {
    const char* method;
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {"POST", R"({"oldPassword":"wrong","newPassword":""})", "新密码不能为空"},
      {"POST", R"({"oldPassword":"old"})", "新密码不能为空"},
      {"POST", R"({"oldPassword":"wrong","newPassword":"new"})", "原密码错误"},
      {"POST", R"({"newPassword":"new"})", "原密码错误"},
      {"POST", "", "参数错误"},
      {"POST", R"({"oldPassword":1,"newPassword":"new"})", "参数错误"},
      {"GET", R"({"oldPassword":"old","newPassword":"new"})", "方法不允许"},
      {"post", R"({"oldPassword":"old","newPassword":"new"})", "方法不允许"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    expectEnvelope(panel.request(c.method, "/api/auth/change-password", c.body), false, c.message);
  }
  EXPECT_EQ(panel.manager().panelState().getPasswordHash(), oldDigest);
  EXPECT_FALSE(logged(panel, "🔐 密码已修改"));

  auto r = panel.request("POST", "/api/auth/change-password",
                         R"({"oldPassword":"old","newPassword":"new"})");
  expectEnvelope(r, true, "密码修改成功");
  EXPECT_EQ(r->body, "{\"success\":true,\"message\":\"密码修改成功\"}\n");
  const std::string stored = panel.manager().panelState().getPasswordHash();
  EXPECT_EQ(stored.rfind("$scrypt$", 0), 0u) << stored;
  EXPECT_EQ(checkPassword(stored, "new"), PasswordCheck::Match);
  EXPECT_EQ(panel.savedPasswordHash(), stored);
  EXPECT_TRUE(logged(panel, "🔐 密码已修改"));

  // The session that made the change still passes the guard.
  auto page = panel.request("GET", "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, web::kIndexPage);

  expectEnvelope(send(panel, "POST", "/api/auth/login", {}, R"({"password":"old"})"), false,
                 "密码错误");
  expectEnvelope(send(panel, "POST", "/api/auth/login", {}, R"({"password":"new"})"), true,
                 "登录成功");
}

// A login sent from `source` (a loopback address other than 127.0.0.1 is another client).
std::optional<HttpResult> loginFrom(const std::string& source, std::uint16_t port, const std::string& password) {
  // The password is spliced into the JSON without escaping, so it must not contain a quote or a
  // backslash.
  return test::httpRequestWith(port, "POST", "/api/auth/login", R"({"password":")" + password + "\"}", {}, source);
}

// Catches a throttle that lets more than five guesses a minute through, locks out other
// addresses, keeps counting after a success, outlasts its minute or never ends after a clock
// step back.
TEST(AuthThrottle, FixedWindowPerAddress) {
  LoginThrottle throttle;
  enum class Outcome { WrongPassword, RightPassword };
  struct Step {
    const char* what;
    const char* address;
    Duration at;
    Outcome outcome;
    bool admitted;
  };
  // The window runs from the first failure, 0s, to 60s, and refused attempts don't prolong it:
  // those at 5s and 59s leave 60s open. The success at 65s comes after four failures and clears
  // them, so five more are admitted at 66s before the refusal at 70s. The last step, at 30s, lies
  // before the window that began at 66s; waiting for that window's end could lock a client out for
  // as long as the clock was set back.
  const Step steps[] = {
      {"1st failure opens the window", "10.0.0.1", 0s, Outcome::WrongPassword, true},
      {"2nd failure", "10.0.0.1", 1s, Outcome::WrongPassword, true},
      {"3rd failure", "10.0.0.1", 2s, Outcome::WrongPassword, true},
      {"4th failure", "10.0.0.1", 3s, Outcome::WrongPassword, true},
      {"5th failure", "10.0.0.1", 4s, Outcome::WrongPassword, true},
      {"6th refused, right password or not", "10.0.0.1", 5s, Outcome::RightPassword, false},
      {"another address is unaffected", "10.0.0.2", 5s, Outcome::WrongPassword, true},
      {"refused up to the end of the minute", "10.0.0.1", 59s, Outcome::RightPassword, false},
      {"a minute after the first failure", "10.0.0.1", 60s, Outcome::RightPassword, true},
      {"after a success: 1", "10.0.0.1", 61s, Outcome::WrongPassword, true},
      {"after a success: 2", "10.0.0.1", 62s, Outcome::WrongPassword, true},
      {"after a success: 3", "10.0.0.1", 63s, Outcome::WrongPassword, true},
      {"after a success: 4", "10.0.0.1", 64s, Outcome::WrongPassword, true},
      {"a success clears the count", "10.0.0.1", 65s, Outcome::RightPassword, true},
      {"counting again: 1", "10.0.0.1", 66s, Outcome::WrongPassword, true},
      {"counting again: 2", "10.0.0.1", 66s, Outcome::WrongPassword, true},
      {"counting again: 3", "10.0.0.1", 66s, Outcome::WrongPassword, true},
      {"counting again: 4", "10.0.0.1", 66s, Outcome::WrongPassword, true},
      {"counting again: 5", "10.0.0.1", 66s, Outcome::WrongPassword, true},
      {"counting again: refused", "10.0.0.1", 70s, Outcome::WrongPassword, false},
      {"the clock set back starts over", "10.0.0.1", 30s, Outcome::WrongPassword, true},
  };
  for (const auto& step : steps) {
    bool admitted = throttle.admit(step.address, ManualClock::base() + step.at);
    EXPECT_EQ(admitted, step.admitted) << step.what;
    // admit itself counts the attempt as a failure, so a wrong password needs no further call and
    // only a right one has to be reported. A refused attempt must not be reported even with the
    // right password, as that would lift the lock-out.
    if (admitted && step.outcome == Outcome::RightPassword) throttle.succeeded(step.address);
  }
}

// Catches a table that grows with every address that ever failed, or that makes room by
// dropping a live lock-out before older entries.
TEST(AuthThrottle, TableIsBounded) {
  LoginThrottle throttle({.maxFailures = 5, .window = 60s, .maxAddresses = 3});
  const SysTime t0 = ManualClock::base();
  ASSERT_TRUE(throttle.admit("10.0.0.1", t0));
  ASSERT_TRUE(throttle.admit("10.0.0.2", t0 + 1s));
  // Five admissions use up this address's allowance, and the next call is refused. It also fills
  // the third and last place in the table, behind two entries with older windows, so making room
  // must take one of those.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(throttle.admit("10.0.0.3", t0 + 2s));
  ASSERT_FALSE(throttle.admit("10.0.0.3", t0 + 2s));
  // Full: the oldest goes.
  EXPECT_TRUE(throttle.admit("10.0.0.4", t0 + 3s));
  EXPECT_EQ(throttle.addressCount(), 3u);
  EXPECT_FALSE(throttle.admit("10.0.0.3", t0 + 3s));
  // Many addresses later the table is still at its bound.
  for (int i = 0; i < 100; ++i) throttle.admit("10.1.0." + std::to_string(i), t0 + 4s);
  EXPECT_EQ(throttle.addressCount(), 3u);
  // Ended windows are swept out when room is needed.
  EXPECT_TRUE(throttle.admit("10.2.0.1", t0 + 70s));
  EXPECT_EQ(throttle.addressCount(), 1u);
}

// Catches a client on IPv4-mapped IPv6 counted apart from the same client on IPv4.
TEST(AuthThrottle, ClientAddressText) {
  struct Case {
    const char* address;
    const char* text;
  };
  // A socket that serves both IP versions reports an IPv4 client in the ::ffff: form. Reducing it
  // to dotted form gives the client one count instead of two; addresses that are IPv6 in their own
  // right keep their text.
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3"},       {"::ffff:10.1.2.3", "10.1.2.3"},    {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},                 {"2001:db8::1", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clientAddressText(boost::asio::ip::make_address(c.address)), c.text) << c.address;
  }
}

// Catches a panel that lets a client guess on after five wrong passwords, answers the refusal
// in another shape, checks the password anyway, throttles other clients, or keys the count
// by something else than the client's address.
TEST(AuthLogin, ThrottlesRepeatedFailuresPerAddress) {
  ManualClock clock;
  PanelHarness panel({}, clock.function());
  ASSERT_TRUE(panel.login("secret"));
  const std::size_t sessions = panel.manager().panelState().sessions().size();
  // All five failures happen at 0s, so the window they open ends at 60s. The login above doesn't
  // count against them, because its success cleared the count.
  for (int i = 0; i < 5; ++i) {
    expectEnvelope(send(panel, "POST", "/api/auth/login", {}, R"({"password":"wrong"})"), false, "密码错误");
  }
  // The right password gets the same answer as a wrong or empty one, so the refusal tells a
  // guesser nothing about the password, and no session is opened.
  for (const char* password : {"secret", "wrong", ""}) {
    SCOPED_TRACE(password);
    auto r = send(panel, "POST", "/api/auth/login", {}, std::string(R"({"password":")") + password + "\"}");
    expectEnvelope(r, false, "登录尝试过多，请稍后再试");
    EXPECT_EQ(r->body, "{\"success\":false,\"message\":\"登录尝试过多，请稍后再试\"}\n");
    EXPECT_FALSE(r->response.count(http::field::set_cookie));
  }
  EXPECT_EQ(panel.manager().panelState().sessions().size(), sessions);
  // The server counted the socket's peer, whichever way its address is written.
  EXPECT_FALSE(loginThrottle().admit(clientAddressText(boost::asio::ip::make_address("::ffff:127.0.0.1")),
                                     clock.now()));

  auto other = loginFrom("127.0.0.2", panel.port(), "secret");
  ASSERT_TRUE(other);
  expectEnvelope(other, true, "登录成功");

  clock.set(59s);
  expectEnvelope(send(panel, "POST", "/api/auth/login", {}, R"({"password":"secret"})"), false,
                 "登录尝试过多，请稍后再试");
  // Sixty seconds after the first failure the address is admitted again, although it was also
  // refused at 0s and at 59s.
  clock.set(60s);
  expectEnvelope(send(panel, "POST", "/api/auth/login", {}, R"({"password":"secret"})"), true, "登录成功");

  // Each success starts the count again, so four failures between successes never lock out.
  for (int round = 0; round < 3; ++round) {
    // The clock stays at 60s throughout, so no window can run out between rounds. Without the
    // clearing, the fifteen attempts would soon pass the limit of five.
    for (int i = 0; i < 4; ++i) {
      expectEnvelope(send(panel, "POST", "/api/auth/login", {}, R"({"password":"wrong"})"), false, "密码错误");
    }
    expectEnvelope(send(panel, "POST", "/api/auth/login", {}, R"({"password":"secret"})"), true, "登录成功");
  }
}

// Catches a password change that leaves sessions made with the old password alive, or that
// logs out the operator who made it.
TEST(AuthChangePassword, EndsEveryOtherSession) {
  PanelHarness panel;
  ASSERT_TRUE(panel.login("old"));
  const std::string first = panel.cookie();
  ASSERT_TRUE(panel.login("old"));
  const std::string second = panel.cookie();
  ASSERT_TRUE(panel.login("old"));
  // This is the cookie the harness goes on presenting, so the change below is made by the third
  // session.
  const std::string changer = panel.cookie();

  expectEnvelope(panel.request("POST", "/api/auth/change-password", R"({"oldPassword":"old","newPassword":"new"})"),
                 true, "密码修改成功");
  // Both older sessions must be refused in either form: an envelope for a script, a redirect for a
  // page.
  for (const auto& other : {first, second}) {
    panel.setCookie(other);
    expectEnvelope(panel.request("GET", "/api/stats"), false, "会话已过期");
    auto page = panel.request("GET", "/", {}, false);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 302u);
  }
  panel.setCookie(changer);
  auto stats = panel.call("GET", "/api/stats");
  EXPECT_EQ(stats["success"], true) << stats.dump();
  EXPECT_EQ(panel.manager().panelState().sessions().size(), 1u);
  // The changer can go on changing.
  expectEnvelope(panel.request("POST", "/api/auth/change-password", R"({"oldPassword":"new","newPassword":"newer"})"),
                 true, "密码修改成功");
}

// Catches a change of password reachable without a session.
TEST(AuthChangePassword, Guarded) {
  PanelHarness panel;
  ASSERT_TRUE(panel.login("old"));
  const std::string stored = panel.manager().panelState().getPasswordHash();
  auto r = send(panel, "POST", "/api/auth/change-password", {{kScriptHeader, "XMLHttpRequest"}},
                R"({"oldPassword":"old","newPassword":"new"})");
  expectEnvelope(r, false, "未登录");
  EXPECT_EQ(panel.manager().panelState().getPasswordHash(), stored);
  EXPECT_EQ(checkPassword(stored, "old"), PasswordCheck::Match);
}

// Catches pages sent with the wrong type, altered bytes, or the login page put behind the guard.
TEST(AuthPages, ServedUnchangedAsHtml) {
  PanelHarness panel;
  struct Case {
    const char* method;
    const char* target;
    bool withSession;
    std::string_view page;
  };
  // The method makes no difference to a page: POST gets the login page and DELETE the dashboard.
  // The login page is also served to a client that already has a session, not redirected.
  const Case cases[] = {
      {"GET", "/login", false, web::kLoginPage}, {"POST", "/login", false, web::kLoginPage},
      {"GET", "/login", true, web::kLoginPage},  {"GET", "/", true, web::kIndexPage},
      {"DELETE", "/", true, web::kIndexPage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // A login happens only when a row needs a session and the harness has no cookie, so one
    // session serves consecutive rows. Rows without a session clear the cookie, and the next row
    // that needs one logs in again.
    if (c.withSession && panel.cookie().empty()) {
      ASSERT_TRUE(panel.login());
    }
    if (!c.withSession) panel.setCookie("");
    auto r = panel.request(c.method, c.target, {}, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->response[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(r->body, c.page);
  }
}

const web::Asset* embeddedScript(std::string_view path) {
  auto it = std::ranges::find(web::kScripts, path, &web::Asset::path);
  return it == web::kScripts.end() ? nullptr : &*it;
}

bool loginLoads(std::string_view path) {
  return std::ranges::find(web::kLoginScripts, path) != std::end(web::kLoginScripts);
}

// The module paths a page or module names: `src="/js/…"` in a page, `from './…'` in a module.
std::set<std::string> namedScripts(std::string_view text) {
  // The result is always a served path: src="/js/login.js" gives "/js/login.js", and from
  // './alert.js' gives "/js/alert.js". Imports in double quotes or with another relative form are
  // not found, so modules have to keep to this style for the tests to follow them.
  std::set<std::string> paths;
  for (std::string_view marker : {"src=\"/js/", "from './"}) {
    for (auto at = text.find(marker); at != std::string_view::npos;
         at = text.find(marker, at + 1)) {
      auto start = at + marker.size();
      // Either kind of quote ends the name, since the page uses double quotes and modules single
      // ones. A name without a closing quote ends the search for that marker.
      auto end = text.find_first_of("\"'", start);
      if (end == std::string_view::npos) break;
      paths.insert("/js/" + std::string(text.substr(start, end - start)));
    }
  }
  return paths;
}

// Catches a module sent with the wrong type, altered bytes, or missing from the table.
TEST(AuthScripts, ServedAsJavaScriptUnchanged) {
  PanelHarness panel;
  ASSERT_TRUE(panel.login());
  // The loop below checks only what the table holds, so a module left out of the build would go
  // unnoticed without this list.
  for (const char* path : {"/js/alert.js", "/js/login.js", "/js/dashboard.js", "/js/api.js"}) {
    EXPECT_NE(embeddedScript(path), nullptr) << path;
  }
  for (const auto& script : web::kScripts) {
    SCOPED_TRACE(std::string(script.path));
    EXPECT_EQ(script.contentType, "text/javascript; charset=utf-8");
    EXPECT_FALSE(script.body.empty());
    // An open or permitted module must be the same with and without the script header, as that
    // header only shapes refusals.
    for (bool asScript : {false, true}) {
      auto r = panel.request("GET", std::string(script.path), {}, asScript);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200u);
      EXPECT_EQ(r->response[http::field::content_type], "text/javascript; charset=utf-8");
      EXPECT_EQ(r->body, script.body);
    }
  }
}

// Catches a dashboard module reachable without a session, or refused otherwise than "/" is.
TEST(AuthScripts, DashboardModulesGuardedLikeTheIndex) {
  ManualClock clock;
  PanelHarness panel({}, clock.function());
  ASSERT_TRUE(panel.login());
  const std::string live = "session=" + panel.cookie();
  struct Case {
    const char* what;
    std::string cookie;
    const char* header;
    Duration sinceLogin;
  };
  const Case cases[] = {
      {"no cookie, page", "", nullptr, 0s},
      {"no cookie, script", "", "XMLHttpRequest", 0s},
      {"unknown id, page", "session=" + kUnknownId, nullptr, 0s},
      {"unknown id, script", "session=" + kUnknownId, "XMLHttpRequest", 0s},
      {"expired, page", live, nullptr, 24h + 1s},
      {"expired, script", live, "XMLHttpRequest", 24h + 1s},
  };
  // Counts the modules actually tested. Without the minimum at the end, the test would pass
  // without checking anything if the table were empty or every module were on the login page's
  // list.
  int guarded = 0;
  for (const auto& script : web::kScripts) {
    if (loginLoads(script.path)) continue;
    ++guarded;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(script.path) + ", " + c.what);
      clock.set(c.sinceLogin);
      Headers headers;
      if (!c.cookie.empty()) headers.emplace_back("Cookie", c.cookie);
      if (c.header) headers.emplace_back(kScriptHeader, c.header);
      // Both methods are tried because the redirect differs between them: GET carries a short HTML
      // body and POST an empty one.
      for (const char* method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        // The index, fetched under the same conditions, serves as the expected answer, so this
        // test needs no copy of the guard's texts and follows them if they change.
        auto index = send(panel, method, "/", headers);
        auto module = send(panel, method, std::string(script.path), headers);
        ASSERT_TRUE(index);
        ASSERT_TRUE(module);
        EXPECT_NE(module->body, script.body);
        EXPECT_EQ(module->status, index->status);
        EXPECT_EQ(module->response[http::field::location], index->response[http::field::location]);
        EXPECT_EQ(module->response[http::field::content_type],
                  index->response[http::field::content_type]);
        EXPECT_EQ(module->body, index->body);
      }
    }
  }
  EXPECT_GE(guarded, 5);
}

// Catches the login page's modules put behind the guard, which would leave it without a script.
TEST(AuthScripts, LoginModulesOpenWithoutSession) {
  PanelHarness panel;
  std::set<std::string> wanted = namedScripts(web::kLoginPage);
  EXPECT_EQ(wanted, std::set<std::string>{"/js/login.js"});
  // Whatever the page's module imports, and so on, must be open too.
  for (std::size_t round = 0; round < web::kScripts.size(); ++round) {
    std::set<std::string> more = wanted;
    for (const auto& path : wanted) {
      if (const auto* script = embeddedScript(path)) more.merge(namedScripts(script->body));
    }
    wanted = std::move(more);
  }
  EXPECT_TRUE(wanted.contains("/js/alert.js"));
  for (const auto& path : wanted) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(loginLoads(path));
    const auto* script = embeddedScript(path);
    ASSERT_NE(script, nullptr);
    auto r = send(panel, "GET", path, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->response[http::field::content_type], "text/javascript; charset=utf-8");
    EXPECT_EQ(r->body, script->body);
  }
  // The message module is shared: the dashboard's modules load the same one.
  EXPECT_TRUE(std::ranges::any_of(web::kScripts, [](const web::Asset& s) {
    return !loginLoads(s.path) && namedScripts(s.body).contains("/js/alert.js");
  }));
}

// Catches the chart library left out of the binary, served without its licence or cut short, or
// open without a session; and its style sheet likewise.
TEST(AuthScripts, ChartLibraryEmbeddedWithItsLicence) {
  const struct {
    std::span<const web::Asset> table;
    const char* path;
    const char* last;  // what the file as published ends with
  } files[] = {{web::kScripts, "/js/uplot.js", "export { uPlot as default };"},
               {web::kStyles, "/css/uplot.css", "}"}};
  PanelHarness panel;
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    auto it = std::ranges::find(f.table, std::string_view(f.path), &web::Asset::path);
    ASSERT_NE(it, f.table.end());
    EXPECT_TRUE(it->body.starts_with("/*! uPlot"));
    EXPECT_NE(it->body.find("Permission is hereby granted, free of charge"),
              std::string_view::npos);
    EXPECT_NE(it->body.find("Copyright (c) 2022 Leon Sorokin"), std::string_view::npos);
    std::string_view body = it->body;
    while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back())))
      body.remove_suffix(1);
    EXPECT_TRUE(body.ends_with(f.last));
    EXPECT_FALSE(web::loginPageLoads(f.path));
    panel.setCookie("");
    auto without = send(panel, "GET", f.path, {});
    ASSERT_TRUE(without);
    EXPECT_EQ(without->status, 302u);
  }
  // The dashboard's chart module is what loads the library.
  const auto* dialog = embeddedScript("/js/chart_dialog.js");
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(namedScripts(dialog->body).contains("/js/uplot.js"));
}

// Catches an unknown module path answered otherwise than any unknown path: the index behind the
// guard.
TEST(AuthScripts, UnknownModulePathFallsBackLikeAnyPath) {
  PanelHarness panel;
  // Paths are matched literally: other letter case, a trailing slash or an unresolved ".." all
  // miss the table, even where they would lead to an existing module.
  const char* paths[] = {"/js/nope.js",        "/js/",         "/js",
                         "/js/alert.js/",      "/js/ALERT.js", "/js/alert.mjs",
                         "/js/../js/alert.js", "/no/such/page"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    panel.setCookie("");
    auto index = send(panel, "GET", "/", {});
    auto r = send(panel, "GET", path, {});
    ASSERT_TRUE(index);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302u);
    EXPECT_EQ(r->response[http::field::location], "/login");
    EXPECT_EQ(r->body, index->body);
    auto script = send(panel, "GET", path, {{kScriptHeader, "XMLHttpRequest"}});
    expectEnvelope(script, false, "未登录");
  }
  // With a session the same paths give the index with status 200, not a 404, so a mistyped module
  // path shows up in the browser as HTML where a script was expected.
  ASSERT_TRUE(panel.login());
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    auto r = panel.request("GET", path, {}, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->response[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(r->body, web::kIndexPage);
  }
}

// Catches a page that keeps inline style (which the policy refuses), links a sheet the table lacks,
// or a sheet served with the wrong type, altered, open when the dashboard's, or guarded when the
// login page's.
TEST(AuthStyles, EachPageLinksItsSheetOpenLikeThePage) {
  struct Case {
    std::string_view page;
    const char* sheet;
    bool open;
  };
  const Case cases[] = {{web::kLoginPage, "/css/login.css", true},
                        {web::kIndexPage, "/css/dashboard.css", false},
                        {web::kIndexPage, "/css/traffic.css", false},
                        {web::kIndexPage, "/css/transfer.css", false},
                        {web::kIndexPage, "/css/uplot.css", false}};
  EXPECT_EQ(web::kStyles.size(), std::size(cases));
  PanelHarness panel;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sheet);
    EXPECT_NE(c.page.find(std::string("<link rel=\"stylesheet\" href=\"") + c.sheet + "\">"), std::string_view::npos);
    EXPECT_EQ(c.page.find("<style"), std::string_view::npos);
    EXPECT_EQ(c.page.find(" style="), std::string_view::npos);
    auto it = std::ranges::find(web::kStyles, std::string_view(c.sheet), &web::Asset::path);
    ASSERT_NE(it, web::kStyles.end());
    EXPECT_EQ(it->contentType, "text/css; charset=utf-8");
    EXPECT_EQ(web::loginPageLoads(c.sheet), c.open);
    panel.setCookie("");
    auto without = send(panel, "GET", c.sheet, {});
    ASSERT_TRUE(without);
    EXPECT_EQ(without->status, c.open ? 200u : 302u);
    ASSERT_TRUE(panel.login());
    auto with = panel.request("GET", c.sheet, {}, false);
    ASSERT_TRUE(with);
    EXPECT_EQ(with->status, 200u);
    EXPECT_EQ(with->response[http::field::content_type], "text/css; charset=utf-8");
    EXPECT_EQ(with->body, it->body);
  }
}

}  // namespace
}  // namespace pf
