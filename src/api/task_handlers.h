#pragma once
#include "api/api_context.h"
#include "api/http_types.h"

namespace pf {

HttpReply handleTasks(ApiContext& api, const RequestContext& ctx);
HttpReply handleAddTask(ApiContext& api, const RequestContext& ctx);
HttpReply handleBatchAdd(ApiContext& api, const RequestContext& ctx);
HttpReply handleUpdateTask(ApiContext& api, const RequestContext& ctx);
HttpReply handleDeleteTask(ApiContext& api, const RequestContext& ctx);

}  // namespace pf
