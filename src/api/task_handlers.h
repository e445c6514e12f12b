#pragma once
#include "api/api_context.h"
#include "api/http_types.h"

namespace pf {

// /api/tasks, any method: every task's public record; `[]` when there are none.
HttpReply handleTasks(ApiContext& api, const RequestContext& ctx);
// POST /api/task/add: one new stopped task; a target text with commas becomes a target list.
HttpReply handleAddTask(ApiContext& api, const RequestContext& ctx);
// POST /api/task/batch: adds each entry of `tasks` on its own; answers `added` and `errors`.
HttpReply handleBatchAdd(ApiContext& api, const RequestContext& ctx);
// POST /api/task/update: renames, moves or retargets a task, stopping it first if it runs.
HttpReply handleUpdateTask(ApiContext& api, const RequestContext& ctx);
// POST /api/task/delete: removes a task that is neither running nor being started.
HttpReply handleDeleteTask(ApiContext& api, const RequestContext& ctx);

}  // namespace pf
