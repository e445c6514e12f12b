#include "api/traffic_handlers.h"

#include "api/envelope.h"
#include "api/query_params.h"
#include "tasks/task_outcome.h"

namespace pf {

namespace {

constexpr const char* kProcessId = "_all";

struct RangeName {
  const char* name;
  TrafficRange range;
  std::int64_t step;
};
constexpr RangeName kRangeNames[] = {{"24h", TrafficRange::Day, TrafficSeries::kMinute},
                                     {"31d", TrafficRange::Month, TrafficSeries::kHour},
                                     {"13mo", TrafficRange::Year, TrafficSeries::kDay}};

bool isGet(const RequestContext& ctx) { return ctx.request.method_string() == "GET"; }

nlohmann::ordered_json useToJson(const TrafficHistory::Use& use) {
  nlohmann::ordered_json out;
  out["bytesIn"] = use.totals.bytesIn;
  out["bytesOut"] = use.totals.bytesOut;
  out["tcpConnections"] = use.totals.tcpConnections;
  out["udpSessions"] = use.totals.udpSessions;
  out["monthIn"] = use.month.bytesIn;
  out["monthOut"] = use.month.bytesOut;
  return out;
}

}  // namespace

HttpReply handleTrafficHistory(ApiContext& api, const RequestContext& ctx) {
  if (!isGet(ctx)) return respondJSON(failResponse(kMsgMethodNotAllowed));
  const QueryParam rangeText = queryParam(ctx.request, "range");
  const RangeName* range = nullptr;
  for (const RangeName& r : kRangeNames) {
    if (rangeText.valid && rangeText.value == r.name) range = &r;
  }
  const QueryParam idText = queryParam(ctx.request, "id");
  if (!range || !idText.valid) return respondJSON(failResponse(kMsgBadParams));
  std::string id = idText.value;
  if (id == kProcessId) id.clear();
  if (!id.empty() && !api.manager.registry().findTask(id)) return respondJSON(failResponse(kMsgTaskNotFound));

  const auto points = api.manager.traffic().series(id, range->range);
  auto times = nlohmann::ordered_json::array(), in = times, out = times, peak = times;
  for (const TrafficPoint& p : points) {
    times.push_back(p.start);
    in.push_back(p.bytesIn);
    out.push_back(p.bytesOut);
    peak.push_back(p.peakConns);
  }
  nlohmann::ordered_json data;
  data["id"] = id.empty() ? kProcessId : id;
  data["range"] = range->name;
  data["step"] = range->step;
  data["time"] = std::move(times);
  data["in"] = std::move(in);
  data["out"] = std::move(out);
  data["peak"] = std::move(peak);
  return respondJSON(okResponse("", std::move(data)));
}

HttpReply handleTrafficTotals(ApiContext& api, const RequestContext& ctx) {
  if (!isGet(ctx)) return respondJSON(failResponse(kMsgMethodNotAllowed));
  TrafficHistory& traffic = api.manager.traffic();
  const TrafficHistory::Use process = traffic.use("");
  nlohmann::ordered_json tasks = nlohmann::ordered_json::object();
  for (const TaskInfo& task : api.manager.registry().snapshotTasks()) tasks[task.ID] = useToJson(traffic.use(task.ID));
  nlohmann::ordered_json data;
  data["monthStart"] = process.month.start;
  data["process"] = useToJson(process);
  data["tasks"] = std::move(tasks);
  return respondJSON(okResponse("", std::move(data)));
}

}  // namespace pf
