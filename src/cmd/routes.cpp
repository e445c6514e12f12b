#include "cmd/routes.h"

#include <span>
#include <string>

#include "api/auth.h"
#include "api/event_stream.h"
#include "api/metrics_handler.h"
#include "api/settings_handlers.h"
#include "api/task_handlers.h"
#include "api/task_start_stop.h"
#include "api/task_view_handler.h"
#include "api/token_handlers.h"
#include "api/traffic_handlers.h"
#include "api/transfer_handlers.h"
#include "web/pages.h"

namespace pf {

void registerRoutes(Router& router, ApiContext& api) {
  using ApiHandler = HttpReply (*)(ApiContext&, const RequestContext&);
  auto open = [&api](ApiHandler handler) -> Handler {
    return [&api, handler](const RequestContext& ctx) { return handler(api, ctx); };
  };
  auto guarded = [&api, &open](ApiHandler handler) { return requireAuth(api, open(handler)); };
  router.sendHsts(api.manager.settings().tlsHsts);

  router.handle("/login", open(serveLogin));
  router.handle("/api/auth/login", open(handleLogin));
  router.handle("/api/auth/logout", open(handleLogout));
  router.handle("/api/auth/check", open(handleAuthCheck));
  router.handle("/api/auth/change-password", guarded(handleChangePassword));
  router.handle("/", guarded(serveIndex));
  // The login page's modules and style sheet are open like the page; the dashboard's are guarded
  // like "/".
  for (std::span<const web::Asset> table : {web::kScripts, web::kStyles}) {
    for (const web::Asset& asset : table) {
      Handler serve = [&asset](const RequestContext&) { return serveAsset(asset); };
      router.handle(std::string(asset.path),
                    web::loginPageLoads(asset.path) ? serve : requireAuth(api, std::move(serve)));
    }
  }
  router.handle("/api/tasks", guarded(handleTasks));
  router.handle("/api/tasks/view", guarded(handleTaskView));
  router.handle("/api/task/add", guarded(handleAddTask));
  router.handle("/api/task/batch", guarded(handleBatchAdd));
  router.handle("/api/task/start", guarded(handleStartTask));
  router.handle("/api/task/stop", guarded(handleStopTask));
  router.handle("/api/task/delete", guarded(handleDeleteTask));
  router.handle("/api/task/update", guarded(handleUpdateTask));
  router.handle("/api/tasks/export", guarded(handleExportTasks));
  router.handle("/api/tasks/import", guarded(handleImportTasks));
  router.handle("/api/logs", guarded(handleLogs));
  router.handle("/api/save", guarded(handleSaveConfig));
  router.handle("/api/settings/webport", guarded(handleWebPort));
  router.handle("/api/settings/get", guarded(handleGetSettings));
  router.handle("/api/tokens", guarded(handleTokens));
  router.handle("/api/tokens/create", guarded(handleCreateToken));
  router.handle("/api/tokens/revoke", guarded(handleRevokeToken));
  if (api.manager.settings().sseEnabled) router.handle("/api/events", guarded(handleSSE));
  router.handle("/api/stats", guarded(handleStats));
  router.handle("/api/traffic/history", guarded(handleTrafficHistory));
  router.handle("/api/traffic/totals", guarded(handleTrafficTotals));
  router.handle("/metrics", guarded(handleMetrics));
}

}  // namespace pf
