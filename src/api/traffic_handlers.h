#pragma once
#include "api/api_context.h"
#include "api/http_types.h"

namespace pf {

// GET /api/traffic/history?id=…&range=24h|31d|13mo: one task's buckets, or the process's when
// `id` is empty or "_all", as arrays of bucket start (Unix seconds), bytes in, bytes out and
// peak connections.
HttpReply handleTrafficHistory(ApiContext& api, const RequestContext& ctx);
// GET /api/traffic/totals[?lastHour=1][&ids=a,b]: the process's and every task's totals and the
// current month's and UTC day's bytes; with `lastHour`, each one's bytes of the last 60 minutes
// too; with `ids` (at most 1,000), only the tasks named there that exist.
HttpReply handleTrafficTotals(ApiContext& api, const RequestContext& ctx);

}  // namespace pf
