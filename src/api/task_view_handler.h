#pragma once
#include "api/api_context.h"
#include "api/http_types.h"

namespace pf {

// GET /api/tasks/view[?epoch=…&since=…&q=…]: the task list for a refresh, in full or as what
// changed since the caller's last answer, filtered by a search; `/api/tasks` entries throughout.
HttpReply handleTaskView(ApiContext& api, const RequestContext& ctx);

}  // namespace pf
