#include "api/token_handlers.h"

#include <fmt/format.h>

#include "api/envelope.h"
#include "api/request_body.h"
#include "api/request_schemas.h"
#include "common/time_text.h"

namespace pf {
namespace {

std::string timeText(const std::optional<SysTime>& t) {
  return t ? formatRfc3339Local(*t) : std::string(kZeroTimeText);
}

}  // namespace

HttpReply handleTokens(ApiContext& api, const RequestContext&) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ApiTokens::Listed& token : api.manager.panelState().apiTokens().list()) {
    nlohmann::ordered_json entry;
    entry["id"] = token.id;
    entry["name"] = token.name;
    entry["created"] = timeText(token.created);
    entry["lastUsed"] = timeText(token.lastUsed);
    list.push_back(std::move(entry));
  }
  return respondJSON(okResponse("", std::move(list)));
}

HttpReply handleCreateToken(ApiContext& api, const RequestContext& ctx) {
  auto body = decodePostRequest(ctx, tokenNameSchema());
  if (!body.record) return std::move(*body.refusal);
  auto created = api.manager.panelState().apiTokens().create(recordText(*body.record, "name"), api.manager.now());
  if (created.refusal) return respondJSON(failResponse(*created.refusal));

  api.manager.activity().addLog(fmt::format("🔑 API令牌已创建: {}", created.token.name));
  api.manager.taskFile().save();
  nlohmann::json data;
  data["id"] = created.token.id;
  data["name"] = created.token.name;
  data["created"] = timeText(created.token.created);
  // The only time the secret leaves the panel: the file keeps its digest alone.
  data["token"] = std::move(created.secret);
  return respondJSON(okResponse("令牌已创建", mapPayload(data)));
}

HttpReply handleRevokeToken(ApiContext& api, const RequestContext& ctx) {
  auto body = decodePostRequest(ctx, idSchema());
  if (!body.record) return std::move(*body.refusal);
  auto name = api.manager.panelState().apiTokens().revoke(recordText(*body.record, "id"));
  if (!name) return respondJSON(failResponse("令牌不存在"));

  api.manager.activity().addLog(fmt::format("🔑 API令牌已撤销: {}", *name));
  api.manager.taskFile().save();
  return respondJSON(okResponse("令牌已撤销"));
}

}  // namespace pf
