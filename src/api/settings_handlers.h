#pragma once
#include <functional>
#include <string>

#include "api/api_context.h"
#include "api/http_types.h"

namespace pf {

HttpReply handleWebPort(ApiContext& api, const RequestContext& ctx);
HttpReply handleGetSettings(ApiContext& api, const RequestContext& ctx);
HttpReply handleLogs(ApiContext& api, const RequestContext& ctx);
HttpReply handleStats(ApiContext& api, const RequestContext& ctx);
HttpReply handleSaveConfig(ApiContext& api, const RequestContext& ctx);

}  // namespace pf
