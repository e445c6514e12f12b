#pragma once
#include "api/api_context.h"
#include "api/http_types.h"

namespace pf {

// GET /metrics: the process's and every task's counters in the Prometheus text format.
HttpReply handleMetrics(ApiContext& api, const RequestContext& ctx);

}  // namespace pf
