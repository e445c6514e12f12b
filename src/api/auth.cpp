#include "api/auth.h"

#include "api/envelope.h"

namespace pf {

namespace {
HttpReply notBuilt() { return respondJSON(failResponse("功能尚未实现")); }
}  // namespace

Handler requireAuth(ApiContext&, Handler next) { return next; }
HttpReply handleLogin(ApiContext&, const RequestContext&) { return notBuilt(); }
HttpReply handleLogout(ApiContext&, const RequestContext&) { return notBuilt(); }
HttpReply handleAuthCheck(ApiContext&, const RequestContext&) { return notBuilt(); }
HttpReply handleChangePassword(ApiContext&, const RequestContext&) { return notBuilt(); }
HttpReply serveLogin(ApiContext&, const RequestContext&) { return notBuilt(); }
HttpReply serveIndex(ApiContext&, const RequestContext&) { return notBuilt(); }
std::string hashPassword(const std::string&) { return {}; }
std::optional<std::string> generateSessionID() { return std::nullopt; }

}  // namespace pf
