#include "api/task_handlers.h"

#include "api/envelope.h"

namespace pf {

namespace {
HttpReply notBuilt() { return respondJSON(failResponse("功能尚未实现")); }
}  // namespace

HttpReply handleTasks(ApiContext&, const RequestContext&) { return notBuilt(); }
HttpReply handleAddTask(ApiContext&, const RequestContext&) { return notBuilt(); }
HttpReply handleBatchAdd(ApiContext&, const RequestContext&) { return notBuilt(); }
HttpReply handleUpdateTask(ApiContext&, const RequestContext&) { return notBuilt(); }
HttpReply handleDeleteTask(ApiContext&, const RequestContext&) { return notBuilt(); }

}  // namespace pf
