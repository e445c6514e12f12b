#pragma once
#include "api/api_context.h"
#include "api/http_types.h"

namespace pf {

// GET /api/events: the live event stream of one browser.
HttpReply handleSSE(ApiContext& api, const RequestContext& ctx);

}  // namespace pf
