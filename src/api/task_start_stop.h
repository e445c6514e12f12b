#pragma once
#include "api/api_context.h"
#include "api/http_types.h"
#include "tasks/forward_task.h"

namespace pf {

// POST /api/task/start: prepares the task's run and starts its TCP and UDP sides.
HttpReply handleStartTask(ApiContext& api, const RequestContext& ctx);
// POST /api/task/stop.
HttpReply handleStopTask(ApiContext& api, const RequestContext& ctx);

// The one tear-down of a running task. The caller holds task.mu. Closes what the
// run holds and sets the task "stopped"; logs nothing, sends no event, and does not
// wait for the relays, which end as their sockets close.
void stopTaskInternal(ForwardTask& task);

}  // namespace pf
