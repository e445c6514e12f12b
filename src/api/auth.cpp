#include "api/auth.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "api/envelope.h"
#include "api/password_checks.h"
#include "api/request_schemas.h"
#include "api/request_body.h"
#include "common/crypto.h"
#include "common/text.h"
#include "common/time_text.h"
#include "tasks/password_hash.h"
#include "web/pages.h"

namespace pf {
namespace {

constexpr const char* kSessionCookie = "session";
constexpr const char* kTooManyLogins = "登录尝试过多，请稍后再试";

enum class Verdict { Match, Mismatch, Busy };

// The password check of a login, in one of the process's check slots. A matching old digest
// comes back with its replacement in `upgrade`, derived in the same slot.
Verdict checkInSlot(const std::string& stored, const std::string& password, std::string& upgrade) {
  auto slot = passwordChecks().acquire();
  if (!slot) return Verdict::Busy;
  if (checkPassword(stored, password) != PasswordCheck::Match) return Verdict::Mismatch;
  if (storedPasswordForm(stored) == StoredPasswordForm::LegacyDigest) upgrade = hashPassword(password);
  return Verdict::Match;
}

// Space and comma pass; control bytes and everything from 0x7f up fail, so a value with non-ASCII
// text is refused.
bool isCookieValueByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x7f && c != '"' && c != ';' && c != '\\';
}

// Decides the form of a refusal: a script would follow a redirect unseen and receive the login
// page's HTML, so it gets JSON instead.
bool isScriptRequest(const HttpRequest& request) {
  return request["X-Requested-With"] == "XMLHttpRequest";
}

// Under HTTPS the browser must never send the cookie back over plain HTTP.
std::string sessionCookie(const std::string& value, SysTime expires, bool secure) {
  return std::string(kSessionCookie) + "=" + value + "; Path=/; Expires=" + formatHttpDate(expires) +
         "; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
}

HttpReply redirectToLogin(const HttpRequest& request) {
  HttpReply reply;
  reply.response.result(http::status::found);
  reply.response.set(http::field::location, "/login");
  // Only a GET carries the link body; a HEAD gets its type, other methods neither.
  if (request.method() == http::verb::get || request.method() == http::verb::head) {
    reply.response.set(http::field::content_type, "text/html; charset=utf-8");
  }
  if (request.method() == http::verb::get) {
    reply.response.body() = "<a href=\"/login\">Found</a>.\n\n";
  }
  return reply;
}

// The page handlers have no failure path: the pages are embedded bytes, not templates to parse.
HttpReply pageReply(std::string_view page,
                    std::string_view contentType = "text/html; charset=utf-8") {
  HttpReply reply;
  reply.response.result(http::status::ok);
  reply.response.set(http::field::content_type, contentType);
  reply.response.body() = std::string(page);
  return reply;
}

// The routes a script may call with an API token: the API, and the metrics Prometheus scrapes.
bool takesApiTokens(const HttpRequest& request) {
  const std::string path = requestPath(request);
  return path.starts_with("/api/") || path == "/metrics";
}

bool isBearerScheme(std::string_view scheme) {
  constexpr std::string_view kBearer = "bearer";
  return scheme.size() == kBearer.size() &&
         std::equal(scheme.begin(), scheme.end(), kBearer.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

// A request with a token is judged by the token alone: a cookie beside it counts for nothing.
HttpReply throughApiToken(ApiContext& api, const RequestContext& ctx, const std::string& secret,
                          const Handler& next) {
  const SysTime now = api.manager.now();
  auto accepted = api.manager.panelState().apiTokens().authenticate(secret, now);
  if (!accepted) {
    // A wrong token is a guess like a wrong password, and counts against the address's logins.
    loginThrottle().admit(ctx.clientAddress, now);
    return respondJSON(failResponse("令牌无效"));
  }
  RequestContext asToken = ctx;
  asToken.apiTokenId = accepted->id;
  HttpReply reply = next(asToken);
  // The last-used time goes to the file with the next save; use alone saves once a minute at most.
  if (accepted->saveDue) api.manager.taskFile().save();
  return reply;
}

std::optional<Record> decodePostBody(const RequestContext& ctx, const RecordSchema& schema,
                                     std::optional<HttpReply>& refusal) {
  auto decoded = decodePostRequest(ctx, schema);
  if (decoded.refusal) refusal = std::move(decoded.refusal);
  return std::move(decoded.record);
}

}  // namespace

// Returns the first readable match over all Cookie headers. From `a=1; session="ab"` the name
// session gives ab. A bare name without '=' counts as an empty value, which differs from nullopt.
std::optional<std::string> findCookie(const HttpRequest& request, std::string_view name) {
  for (const auto& field : request) {
    if (field.name() != http::field::cookie) continue;
    std::string_view line = field.value();
    while (!line.empty()) {
      auto end = line.find(';');
      std::string_view part = trimSpace(line.substr(0, end));
      // Advances before any `continue` below; otherwise a part with another name would be read
      // forever.
      line = end == std::string_view::npos ? std::string_view() : line.substr(end + 1);
      auto eq = part.find('=');
      if (trimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value =
          eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      // A lone quote is both front and back; the size test keeps it in the value, so the byte
      // check rejects it instead of an empty value being accepted.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      // A malformed value makes the cookie unreadable; a later one of the same name may still do.
      bool valid = true;
      for (char c : value) valid = valid && isCookieValueByte(c);
      if (valid) return std::string(value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> sessionOf(const HttpRequest& request) {
  return findCookie(request, kSessionCookie);
}

std::optional<std::string> bearerTokenOf(const HttpRequest& request) {
  for (const auto& field : request) {
    if (field.name() != http::field::authorization) continue;
    std::string_view value = trimSpace(field.value());
    auto space = value.find_first_of(" \t");
    if (!isBearerScheme(value.substr(0, space))) continue;
    if (space == std::string_view::npos) return std::string();
    return std::string(trimSpace(value.substr(space + 1)));
  }
  return std::nullopt;
}

Handler requireAuth(ApiContext& api, Handler next) {
  return [&api, next = std::move(next)](const RequestContext& ctx) -> HttpReply {
    if (takesApiTokens(ctx.request)) {
      if (auto secret = bearerTokenOf(ctx.request)) return throughApiToken(api, ctx, *secret, next);
    }
    auto id = sessionOf(ctx.request);
    if (!id) {
      if (isScriptRequest(ctx.request)) return respondJSON(failResponse("未登录"));
      return redirectToLogin(ctx.request);
    }
    if (api.manager.panelState().sessions().live(*id, api.manager.now())) return next(ctx);
    if (isScriptRequest(ctx.request)) return respondJSON(failResponse("会话已过期"));
    return redirectToLogin(ctx.request);
  };
}

HttpReply handleLogin(ApiContext& api, const RequestContext& ctx) {
  std::optional<HttpReply> refusal;
  auto body = decodePostBody(ctx, loginSchema(), refusal);
  if (!body) return std::move(*refusal);
  std::string password = recordText(*body, "password");

  std::string justSet;
  if (api.manager.panelState().getPasswordHash().empty()) {
    if (password.empty()) return respondJSON(failResponse("密码不能为空"));
    {
      auto slot = passwordChecks().acquire();
      if (!slot) return respondJSON(failResponse(kTooManyLogins));
      justSet = hashPassword(password);
    }
    if (justSet.empty()) return respondJSON(failResponse("登录失败: 无法生成密码摘要"));
    api.manager.panelState().setPasswordHash(justSet);
    // A failed save leaves the password in force in memory; the next save writes it.
    api.manager.taskFile().save();
    api.manager.activity().addLog("🔐 初始密码已设置");
  }

  // Refused before the password is even looked at: the answer must tell nothing about it.
  if (!loginThrottle().admit(ctx.clientAddress, api.manager.now())) {
    return respondJSON(failResponse(kTooManyLogins));
  }
  const std::string stored = api.manager.panelState().getPasswordHash();
  // The text this login has just stored is of its own password: no second derivation.
  if (justSet.empty() || !constantTimeEqual(stored, justSet)) {
    std::string upgrade;
    Verdict verdict = checkInSlot(stored, password, upgrade);
    if (verdict == Verdict::Busy) return respondJSON(failResponse(kTooManyLogins));
    if (verdict == Verdict::Mismatch) return respondJSON(failResponse("密码错误"));
    // Only over the digest this check read: a change that came in meanwhile stays.
    if (!upgrade.empty() && api.manager.panelState().upgradePasswordHash(stored, upgrade)) {
      api.manager.taskFile().save();
      api.manager.activity().addLog("🔐 密码存储已升级");
    }
  }
  loginThrottle().succeeded(ctx.clientAddress);

  auto id = generateSessionID();
  if (!id) return respondJSON(failResponse("登录失败: 无法生成会话"));
  SysTime now = api.manager.now();
  SysTime expiry = now + kSessionLifetime;
  api.manager.panelState().sessions().add(*id, expiry, now);
  HttpReply reply = respondJSON(okResponse("登录成功"));
  reply.response.set(http::field::set_cookie, sessionCookie(*id, expiry, ctx.secure));
  return reply;
}

HttpReply handleLogout(ApiContext& api, const RequestContext& ctx) {
  if (auto id = sessionOf(ctx.request)) api.manager.panelState().sessions().remove(*id);
  HttpReply reply = respondJSON(okResponse("已登出"));
  reply.response.set(http::field::set_cookie,
                     sessionCookie("", api.manager.now() - std::chrono::hours(1), ctx.secure));
  return reply;
}

HttpReply handleAuthCheck(ApiContext& api, const RequestContext&) {
  nlohmann::json data;
  data["hasPassword"] = !api.manager.panelState().getPasswordHash().empty();
  return respondJSON(okResponse("", mapPayload(data)));
}

HttpReply handleChangePassword(ApiContext& api, const RequestContext& ctx) {
  std::optional<HttpReply> refusal;
  auto body = decodePostBody(ctx, changePasswordSchema(), refusal);
  if (!body) return std::move(*refusal);
  std::string newPassword = recordText(*body, "newPassword");
  if (newPassword.empty()) return respondJSON(failResponse("新密码不能为空"));
  std::string hash;
  {
    auto slot = passwordChecks().acquire();
    if (!slot) return respondJSON(failResponse(kTooManyLogins));
    const std::string stored = api.manager.panelState().getPasswordHash();
    if (checkPassword(stored, recordText(*body, "oldPassword")) != PasswordCheck::Match) {
      return respondJSON(failResponse("原密码错误"));
    }
    hash = hashPassword(newPassword);
  }
  if (hash.empty()) return respondJSON(failResponse("密码修改失败: 无法生成密码摘要"));
  api.manager.panelState().setPasswordHash(std::move(hash));
  // Whoever knew the old password may still hold a session: only the one making the change stays
  // (none, when a token makes it). Tokens stay: they are revoked one by one.
  api.manager.panelState().sessions().keepOnly(ctx.apiTokenId.empty() ? sessionOf(ctx.request) : std::nullopt);
  api.manager.taskFile().save();
  api.manager.activity().addLog("🔐 密码已修改");
  return respondJSON(okResponse("密码修改成功"));
}

HttpReply serveLogin(ApiContext&, const RequestContext&) { return pageReply(web::kLoginPage); }

HttpReply serveIndex(ApiContext&, const RequestContext&) { return pageReply(web::kIndexPage); }

HttpReply serveAsset(const web::Asset& asset) { return pageReply(asset.body, asset.contentType); }

std::string hashPassword(const std::string& password) { return scryptPasswordHash(password); }

std::optional<std::string> generateSessionID() { return randomHex(32); }

}  // namespace pf
