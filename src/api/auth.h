#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_context.h"
#include "api/http_types.h"
#include "api/login_throttle.h"
#include "web/pages.h"

namespace pf {

// The session guard: runs `next` only for a request with a live session or, on an /api/ path or
// /metrics with an "Authorization: Bearer" header, only for one with a valid API token.
Handler requireAuth(ApiContext& api, Handler next);

HttpReply handleLogin(ApiContext& api, const RequestContext& ctx);
HttpReply handleLogout(ApiContext& api, const RequestContext& ctx);
HttpReply handleAuthCheck(ApiContext& api, const RequestContext& ctx);
HttpReply handleChangePassword(ApiContext& api, const RequestContext& ctx);
HttpReply serveLogin(ApiContext& api, const RequestContext& ctx);
HttpReply serveIndex(ApiContext& api, const RequestContext& ctx);
// One embedded file of the pages (a script module, a style sheet), with its own content type.
HttpReply serveAsset(const web::Asset& asset);

// The stored text of a new password: a salted scrypt PHC string, different on every call
// (see tasks/password_hash.h); "" when the random source or the derivation fails.
std::string hashPassword(const std::string& password);
// 64 lowercase hex digits from 32 bytes of the system's random source; nullopt when it fails.
std::optional<std::string> generateSessionID();

// The value of the first cookie named exactly `name` in the request's Cookie headers.
std::optional<std::string> findCookie(const HttpRequest& request, std::string_view name);
// The session id the request's `session` cookie presents, if any.
std::optional<std::string> sessionOf(const HttpRequest& request);
// The token of the request's first "Authorization: Bearer" header ("" when it names none), if any.
std::optional<std::string> bearerTokenOf(const HttpRequest& request);

inline constexpr auto kSessionLifetime = std::chrono::hours(24);

}  // namespace pf
