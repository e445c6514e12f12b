#pragma once
#include "api/api_context.h"
#include "api/http_types.h"

namespace pf {

// The API tokens of the settings dialog: list, make one, revoke one.
HttpReply handleTokens(ApiContext& api, const RequestContext& ctx);
HttpReply handleCreateToken(ApiContext& api, const RequestContext& ctx);
HttpReply handleRevokeToken(ApiContext& api, const RequestContext& ctx);

}  // namespace pf
