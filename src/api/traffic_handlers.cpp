#include "api/traffic_handlers.h"

#include <algorithm>

#include "api/envelope.h"
#include "api/query_params.h"
#include "tasks/task_outcome.h"

namespace pf {

namespace {

constexpr const char* kProcessId = "_all";
constexpr std::size_t kMinutesInHour = 60;
constexpr std::size_t kMaxTotalsIds = 1000;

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
  out["todayIn"] = use.today.bytesIn;
  out["todayOut"] = use.today.bytesOut;
  return out;
}

// The sparkline of a card: an hour of minutes, or nothing when the hour carried nothing, which
// keeps the answer for a thousand mostly idle tasks small.
nlohmann::ordered_json lastHourToJson(const std::vector<std::uint64_t>& minutes) {
  auto out = nlohmann::ordered_json::array();
  if (std::ranges::all_of(minutes, [](std::uint64_t bytes) { return bytes == 0; })) return out;
  for (std::uint64_t bytes : minutes) out.push_back(bytes);
  return out;
}

// The ids of a comma-separated list, empty entries left out; nothing past the limit.
std::optional<std::vector<std::string>> splitIds(std::string_view text) {
  std::vector<std::string> ids;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view id = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (id.empty()) continue;
    if (ids.size() == kMaxTotalsIds) return std::nullopt;
    ids.emplace_back(id);
  }
  return ids;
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
  const QueryParam lastHourText = queryParam(ctx.request, "lastHour");
  if (!lastHourText.valid ||
      (lastHourText.present && lastHourText.value != "0" && lastHourText.value != "1"))
    return respondJSON(failResponse(kMsgBadParams));
  const bool withLastHour = lastHourText.value == "1";
  const QueryParam idsText = queryParam(ctx.request, "ids");
  std::optional<std::vector<std::string>> ids;
  if (idsText.present) ids = idsText.valid ? splitIds(idsText.value) : std::nullopt;
  if (idsText.present && !ids) return respondJSON(failResponse(kMsgBadParams));
  TrafficHistory& traffic = api.manager.traffic();
  // One time for every entry, so all the hours end at the same minute.
  const std::int64_t now = traffic.nowSeconds();
  const auto entry = [&](const std::string& id) {
    nlohmann::ordered_json out = useToJson(traffic.useAt(id, now));
    if (withLastHour)
      out["lastHour"] = lastHourToJson(traffic.recentMinutes(id, now, kMinutesInHour));
    return out;
  };
  nlohmann::ordered_json tasks = nlohmann::ordered_json::object();
  if (ids) {
    for (const std::string& id : *ids) {
      if (api.manager.registry().findTask(id)) tasks[id] = entry(id);
    }
  } else {
    for (const TaskInfo& task : api.manager.registry().snapshotTasks())
      tasks[task.ID] = entry(task.ID);
  }
  nlohmann::ordered_json data;
  data["monthStart"] = monthStart(now);
  data["process"] = entry("");
  data["tasks"] = std::move(tasks);
  data["dayStart"] = dayStart(now);
  data["minuteStart"] = now - now % TrafficSeries::kMinute;
  return respondJSON(okResponse("", std::move(data)));
}

}  // namespace pf
