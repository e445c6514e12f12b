#include "api/task_handlers.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

#include "api/client_cap_field.h"
#include "api/access_field.h"
#include "api/balance_field.h"
#include "api/envelope.h"
#include "api/limit_fields.h"
#include "api/proxy_field.h"
#include "api/rate_field.h"
#include "api/request_body.h"
#include "api/request_schemas.h"
#include "api/task_start_stop.h"
#include "common/text.h"

namespace pf {
namespace {

template <typename T>
T recordValue(const Record& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? T{} : it->get<T>();
}

struct Targets {
  std::string first;
  std::vector<std::string> list;
};

// A target text with commas is a list: trimmed, empty pieces dropped, the first one leading.
// Without a comma, or with nothing left, the text stays as sent and `plainList` is the list.
Targets applyCommaRule(const std::string& text, std::vector<std::string> plainList) {
  if (text.find(',') == std::string::npos) return {text, std::move(plainList)};
  std::vector<std::string> pieces;
  std::string_view rest = text;
  for (;;) {
    auto comma = rest.find(',');
    auto piece = trimSpace(rest.substr(0, comma));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (pieces.empty()) return {text, {}};
  std::string first = pieces.front();
  return {std::move(first), std::move(pieces)};
}

std::string targetText(const Targets& targets) {
  if (targets.list.size() < 2) return targets.first;
  return fmt::format("{} 等{}个", targets.first, targets.list.size());
}

// A start time text as the decoder accepted it. Points the clock cannot hold, the zero time
// among them, read as never started.
std::optional<SysTime> parseStartTime(std::string_view text) {
  auto number = [&](std::size_t at, std::size_t width) {
    std::int64_t value = 0;
    for (std::size_t k = at; k < at + width; ++k) value = value * 10 + (text[k] - '0');
    return value;
  };
  using namespace std::chrono;
  const sys_days date = year{static_cast<int>(number(0, 4))} /
                        month{static_cast<unsigned>(number(5, 2))} /
                        day{static_cast<unsigned>(number(8, 2))};
  std::int64_t secs = std::int64_t{date.time_since_epoch().count()} * 86400 + number(11, 2) * 3600 +
                      number(14, 2) * 60 + number(17, 2);
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    std::int64_t scale = 100'000'000;
    for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, scale /= 10) {
      nanos += (text[pos] - '0') * scale;
    }
  }
  if (text[pos] != 'Z') {
    const std::int64_t offset = number(pos + 1, 2) * 3600 + number(pos + 4, 2) * 60;
    secs += text[pos] == '+' ? -offset : offset;
  }
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (secs < -kLimit || secs > kLimit) return std::nullopt;
  return SysTime{} + duration_cast<SysTime::duration>(seconds(secs) + nanoseconds(nanos));
}

constexpr const char* kMsgInvalidPort = "端口号无效";

TaskInfo buildAddedTask(const Record& body, const Targets& targets) {
  TaskInfo info;
  info.Name = recordText(body, "name");
  info.ListenPort = recordText(body, "listenPort");
  info.TargetAddr = targets.first;
  info.TargetAddrs = targets.list;
  info.Status = TaskStatus::Stopped;
  info.HealthStatus = "unknown";
  info.ErrorMessage = recordText(body, "errorMessage");
  if (auto it = body.find("startTime"); it != body.end()) {
    info.StartTime = parseStartTime(it->get_ref<const std::string&>());
  }
  info.TCPConnections = recordValue<std::int32_t>(body, "tcpConnections");
  info.UDPConnections = recordValue<std::int32_t>(body, "udpConnections");
  info.BytesSent = recordValue<std::int64_t>(body, "bytesSent");
  info.BytesRecv = recordValue<std::int64_t>(body, "bytesRecv");
  return info;
}

}  // namespace

HttpReply handleTasks(ApiContext& api, const RequestContext&) {
  std::vector<TaskInfo> tasks = api.manager.registry().snapshotTasks();
  api.manager.traffic().fillQuotaUse(tasks);
  // Written as text: building 10,000 objects first costs more than the answer's bytes.
  std::string data;
  appendTaskListJson(data, tasks);
  return respondJSONWithDataText("", data);
}

HttpReply handleAddTask(ApiContext& api, const RequestContext& ctx) {
  std::optional<HttpReply> refusal;
  if (!requirePost(ctx, refusal)) return std::move(*refusal);
  auto body = decodeRequestBody(ctx, taskSchema());
  if (!body.record) return std::move(*body.refusal);
  const Record& record = *body.record;
  const std::string name = recordText(record, "name");
  const std::string port = recordText(record, "listenPort");
  const std::string target = recordText(record, "targetAddr");
  if (name.empty() || port.empty() || target.empty()) {
    return respondJSON(failResponse("请填写完整信息"));
  }
  if (!parseListenPort(port)) return respondJSON(failResponse(kMsgInvalidPort));
  const LimitFields limits = readLimitFields(record);
  if (limits.refusal) return respondJSON(failResponse(*limits.refusal));
  const RateField rate = readRateField(record);
  if (rate.refusal) return respondJSON(failResponse(*rate.refusal));
  const ClientCapField clientCap = readClientCapField(record);
  if (clientCap.refusal) return respondJSON(failResponse(*clientCap.refusal));
  const AccessField access = readAccessField(record);
  if (access.refusal) return respondJSON(failResponse(*access.refusal));
  const ProxyField proxy = readProxyField(record);
  if (proxy.refusal) return respondJSON(failResponse(*proxy.refusal));
  const BalanceField balance = readBalanceField(record);
  if (balance.refusal) return respondJSON(failResponse(*balance.refusal));
  const Targets targets =
      applyCommaRule(target, recordValue<std::vector<std::string>>(record, "targetAddrs"));
  TaskInfo added = buildAddedTask(record, targets);
  added.Limits = limits.change.appliedTo(TaskLimits{});
  added.RateLimit = rate.rate.value_or(0);
  added.MaxConnsPerClient = clientCap.cap.value_or(0);
  added.Access = access.lists();
  added.Proxy = proxy.mode.value_or(ProxyMode::Follow);
  added.Balancing = balance.balance.value_or(Balance::RoundRobin);
  auto outcome = api.manager.changes().createTask(std::move(added), targetText(targets));
  if (!outcome.success) return answerOutcome(outcome);
  return respondJSON(okResponse(outcome.message, mapPayload({{"id", outcome.id}})));
}

HttpReply handleBatchAdd(ApiContext& api, const RequestContext& ctx) {
  std::optional<HttpReply> refusal;
  if (!requirePost(ctx, refusal)) return std::move(*refusal);
  auto body = decodeRequestBody(ctx, batchSchema());
  if (!body.record) return std::move(*body.refusal);
  auto entries = body.record->find("tasks");
  if (entries == body.record->end() || entries->empty()) {
    return respondJSON(failResponse("没有任务"));
  }

  std::vector<BatchEntry> batch(entries->size());
  for (std::size_t position = 0; position < entries->size(); ++position) {
    const Record& entry = (*entries)[position];
    TaskInfo& info = batch[position].info;
    info.Name = recordText(entry, "name");
    info.ListenPort = recordText(entry, "listenPort");
    info.TargetAddr = recordText(entry, "targetAddr");
    if (info.Name.empty() || info.ListenPort.empty() || info.TargetAddr.empty()) {
      batch[position].refusal = "信息不完整";
    } else if (!parseListenPort(info.ListenPort)) {
      batch[position].refusal = kMsgInvalidPort;
    } else if (const LimitFields limits = readLimitFields(entry); limits.refusal) {
      batch[position].refusal = *limits.refusal;
    } else if (const RateField rate = readRateField(entry); rate.refusal) {
      batch[position].refusal = *rate.refusal;
    } else if (const ClientCapField clientCap = readClientCapField(entry); clientCap.refusal) {
      batch[position].refusal = *clientCap.refusal;
    } else if (const AccessField access = readAccessField(entry); access.refusal) {
      batch[position].refusal = *access.refusal;
    } else if (const ProxyField proxy = readProxyField(entry); proxy.refusal) {
      batch[position].refusal = *proxy.refusal;
    } else if (const BalanceField balance = readBalanceField(entry); balance.refusal) {
      batch[position].refusal = *balance.refusal;
    } else {
      info.Limits = limits.change.appliedTo(TaskLimits{});
      info.RateLimit = rate.rate.value_or(0);
      info.MaxConnsPerClient = clientCap.cap.value_or(0);
      info.Access = access.lists();
      info.Proxy = proxy.mode.value_or(ProxyMode::Follow);
      info.Balancing = balance.balance.value_or(Balance::RoundRobin);
    }
  }
  auto [added, errors] = api.manager.changes().createTasks(std::move(batch));

  std::string message = fmt::format("成功添加 {} 个任务", added.size());
  if (!errors.empty()) message += fmt::format("，{} 个失败", errors.size());
  auto listOrNull = [](const std::vector<std::string>& list) {
    return list.empty() ? nlohmann::json(nullptr) : nlohmann::json(list);
  };
  nlohmann::json data = nlohmann::json::object();
  data["added"] = listOrNull(added);
  data["errors"] = listOrNull(errors);
  return respondJSON(okResponse(std::move(message), mapPayload(data)));
}

HttpReply handleUpdateTask(ApiContext& api, const RequestContext& ctx) {
  std::optional<HttpReply> refusal;
  if (!requirePost(ctx, refusal)) return std::move(*refusal);
  auto body = decodeRequestBody(ctx, updateSchema());
  if (!body.record) return std::move(*body.refusal);
  const std::string id = recordText(*body.record, "id");
  const std::string name = recordText(*body.record, "name");
  const std::string port = recordText(*body.record, "listenPort");
  const std::string target = recordText(*body.record, "targetAddr");
  if (id.empty() || name.empty() || port.empty() || target.empty()) {
    return respondJSON(failResponse("参数不完整"));
  }
  if (!parseListenPort(port)) return respondJSON(failResponse(kMsgInvalidPort));
  const LimitFields limits = readLimitFields(*body.record);
  if (limits.refusal) return respondJSON(failResponse(*limits.refusal));
  const RateField rate = readRateField(*body.record);
  if (rate.refusal) return respondJSON(failResponse(*rate.refusal));
  const ClientCapField clientCap = readClientCapField(*body.record);
  if (clientCap.refusal) return respondJSON(failResponse(*clientCap.refusal));
  const AccessField access = readAccessField(*body.record);
  if (access.refusal) return respondJSON(failResponse(*access.refusal));
  const ProxyField proxy = readProxyField(*body.record);
  if (proxy.refusal) return respondJSON(failResponse(*proxy.refusal));
  const BalanceField balance = readBalanceField(*body.record);
  if (balance.refusal) return respondJSON(failResponse(*balance.refusal));
  // An edit takes the add's comma rule, and a target without commas drops any earlier list, so
  // that the edited target is where traffic goes.
  const Targets targets = applyCommaRule(target, {});

  return answerOutcome(api.manager.changes().updateTask(
      TaskEdit{id, name, port, targets.first, targets.list, targetText(targets), limits.change,
               rate.rate, clientCap.cap, access.allow, access.deny, proxy.mode, balance.balance}));
}

HttpReply handleDeleteTask(ApiContext& api, const RequestContext& ctx) {
  auto request = decodeTaskIdRequest(ctx);
  if (request.refusal) return std::move(*request.refusal);
  return answerOutcome(api.manager.changes().deleteTask(request.id));
}

}  // namespace pf
