#include "cmd/routes.h"

#include "api/envelope.h"
#include "api/task_start_stop.h"
#include "web/pages.h"

namespace pf {
namespace {

HttpReply servePage(std::string_view page) {
  HttpReply reply;
  reply.response.result(http::status::ok);
  reply.response.set(http::field::content_type, "text/html; charset=utf-8");
  reply.response.body() = std::string(page);
  return reply;
}

// Stands in for endpoints that are not built yet.
HttpReply notBuilt(const RequestContext&) { return respondJSON(failResponse("功能尚未实现")); }

}  // namespace

void registerRoutes(Router& router, ApiContext& api) {
  auto bind = [&api](HttpReply (*handler)(ApiContext&, const RequestContext&)) {
    return [&api, handler](const RequestContext& ctx) { return handler(api, ctx); };
  };
  router.handle("/login", [](const RequestContext&) { return servePage(web::kLoginPage); });
  router.handle("/api/auth/login", notBuilt);
  router.handle("/api/auth/logout", notBuilt);
  router.handle("/api/auth/check", notBuilt);
  router.handle("/api/auth/change-password", notBuilt);
  router.handle("/", [](const RequestContext&) { return servePage(web::kIndexPage); });
  router.handle("/api/tasks", notBuilt);
  router.handle("/api/task/add", notBuilt);
  router.handle("/api/task/batch", notBuilt);
  router.handle("/api/task/start", bind(handleStartTask));
  router.handle("/api/task/stop", bind(handleStopTask));
  router.handle("/api/task/delete", notBuilt);
  router.handle("/api/task/update", notBuilt);
  router.handle("/api/logs", notBuilt);
  router.handle("/api/save", notBuilt);
  router.handle("/api/settings/webport", notBuilt);
  router.handle("/api/settings/get", notBuilt);
  if (api.manager.settings().sseEnabled) router.handle("/api/events", notBuilt);
  router.handle("/api/stats", notBuilt);
}

}  // namespace pf
