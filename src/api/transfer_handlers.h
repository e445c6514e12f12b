#pragma once
#include "api/api_context.h"
#include "api/http_types.h"

namespace pf {

// GET /api/tasks/export: the task list as an export file, sent as an attachment named
// portfwd-tasks-<local stamp>.json.
HttpReply handleExportTasks(ApiContext& api, const RequestContext& ctx);
// POST /api/tasks/import {"mode":"preview"|"skip"|"replace","file":<the file, or its text>}:
// the plan (preview, which changes nothing) or the plan carried out; a file that cannot be
// imported is refused whole with the reason.
HttpReply handleImportTasks(ApiContext& api, const RequestContext& ctx);

}  // namespace pf
