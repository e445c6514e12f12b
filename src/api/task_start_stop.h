#pragma once
#include "api/api_context.h"
#include "api/http_types.h"
#include "tasks/task_outcome.h"

namespace pf {

// The envelope of a change to a task: its message as a success or a failure.
HttpReply answerOutcome(const TaskOutcome& outcome);

// POST /api/task/start: the manager prepares the task's run and starts its TCP and UDP sides.
HttpReply handleStartTask(ApiContext& api, const RequestContext& ctx);
// POST /api/task/stop.
HttpReply handleStopTask(ApiContext& api, const RequestContext& ctx);

}  // namespace pf
