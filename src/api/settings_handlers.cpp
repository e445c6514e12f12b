#include "api/settings_handlers.h"

#include "api/envelope.h"

namespace pf {

namespace {
HttpReply notBuilt() { return respondJSON(failResponse("功能尚未实现")); }
}  // namespace

HttpReply handleWebPort(ApiContext&, const RequestContext&) { return notBuilt(); }
HttpReply handleGetSettings(ApiContext&, const RequestContext&) { return notBuilt(); }
HttpReply handleLogs(ApiContext&, const RequestContext&) { return notBuilt(); }
HttpReply handleStats(ApiContext&, const RequestContext&) { return notBuilt(); }
HttpReply handleSaveConfig(ApiContext&, const RequestContext&) { return notBuilt(); }

}  // namespace pf
