#include "api/task_view_handler.h"

#include <algorithm>
#include <charconv>

#include "api/envelope.h"
#include "api/query_params.h"
#include "common/json_text.h"
#include "common/text.h"

namespace pf {

namespace {

constexpr std::size_t kMaxSearchCharacters = 200;

// Code points, not bytes: a Chinese name counts one a character, as the operator sees it.
std::size_t countCharacters(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The query's parameters, or nothing when one is malformed.
std::optional<ViewQuery> readViewQuery(const HttpRequest& request) {
  const QueryParam epoch = queryParam(request, "epoch");
  const QueryParam since = queryParam(request, "since");
  const QueryParam search = queryParam(request, "q");
  if (!epoch.valid || !since.valid || !search.valid) return std::nullopt;
  ViewQuery query{.epoch = epoch.value};
  if (since.present) {
    std::uint64_t number = 0;
    const char* end = since.value.data() + since.value.size();
    const auto [stop, error] = std::from_chars(since.value.data(), end, number);
    if (since.value.empty() || error != std::errc() || stop != end) return std::nullopt;
    query.since = number;
  }
  const std::string_view trimmed = trimSpace(search.value);
  if (countCharacters(trimmed) > kMaxSearchCharacters) return std::nullopt;
  query.search = std::string(trimmed);
  return query;
}

nlohmann::ordered_json counterRow(const TaskInfo& task) {
  auto row = nlohmann::ordered_json::array();
  row.push_back(task.ID);
  for (std::int64_t value : countersOf(task)) row.push_back(value);
  return row;
}

}  // namespace

HttpReply handleTaskView(ApiContext& api, const RequestContext& ctx) {
  if (ctx.request.method_string() != "GET") return respondJSON(failResponse(kMsgMethodNotAllowed));
  const std::optional<ViewQuery> query = readViewQuery(ctx.request);
  if (!query) return respondJSON(failResponse(kMsgBadParams));
  const ViewAnswer answer = api.manager.view().answer(*query);

  // The task list is written as text, as /api/tasks is: a full answer holds every task.
  nlohmann::ordered_json head;
  head["epoch"] = answer.epoch;
  head["version"] = answer.version;
  head["full"] = answer.full;
  head["total"] = answer.total;
  head["running"] = answer.running;
  head["matched"] = answer.matched;
  auto fields = nlohmann::ordered_json::array({"id"});
  for (const char* key : kCounterKeys) fields.push_back(key);
  auto counters = nlohmann::ordered_json::array();
  for (const TaskInfo& task : answer.counters) counters.push_back(counterRow(task));
  nlohmann::ordered_json tail;
  tail["removed"] = answer.removed;
  tail["counterFields"] = std::move(fields);
  tail["counters"] = std::move(counters);

  // {head members,"tasks":[...],tail members}
  std::string data = encodeJson(head);
  data.back() = ',';
  data += "\"tasks\":";
  appendTaskListJson(data, answer.tasks);
  std::string rest = encodeJson(tail);
  rest.front() = ',';
  data += rest;
  return respondJSONWithDataText("", data);
}

}  // namespace pf
