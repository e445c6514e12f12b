#pragma once
#include "api/api_context.h"
#include "api/http_types.h"

namespace pf {

// POST /api/task/start: the manager prepares the task's run and starts its TCP and UDP sides.
HttpReply handleStartTask(ApiContext& api, const RequestContext& ctx);
// POST /api/task/stop.
HttpReply handleStopTask(ApiContext& api, const RequestContext& ctx);

}  // namespace pf
