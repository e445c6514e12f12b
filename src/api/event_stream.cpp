#include "api/event_stream.h"

#include "api/envelope.h"

namespace pf {

HttpReply handleSSE(ApiContext&, const RequestContext&) { return respondJSON(failResponse("功能尚未实现")); }

}  // namespace pf
