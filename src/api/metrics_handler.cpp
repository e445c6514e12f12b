#include "api/metrics_handler.h"

#include "api/envelope.h"
#include "api/metrics_text.h"
#include "api/prometheus_text.h"
#include "common/version.h"

namespace pf {

namespace {

// The manager's start on its own clock, whose Unix time the operator's graphs use.
double startTimeSeconds(const TaskManager& manager) {
  const auto sinceStart = std::chrono::steady_clock::now() - manager.startedAt();
  const auto started = manager.now() - std::chrono::duration_cast<SysTime::duration>(sinceStart);
  // Whole milliseconds: the two clocks' jitter between scrapes stays below that.
  return static_cast<double>(
             std::chrono::round<std::chrono::milliseconds>(started.time_since_epoch()).count()) /
         1000.0;
}

}  // namespace

HttpReply handleMetrics(ApiContext& api, const RequestContext& ctx) {
  if (ctx.request.method() != http::verb::get)
    return respondJSON(failResponse(kMsgMethodNotAllowed));
  const MetricsSnapshot snapshot = takeMetricsSnapshot(api.manager);
  HttpReply reply;
  reply.response.result(http::status::ok);
  reply.response.set(http::field::content_type, PrometheusText::kContentType);
  reply.response.body() =
      encodeMetrics(snapshot, ProcessFacts{kVersion, startTimeSeconds(api.manager)});
  return reply;
}

}  // namespace pf
