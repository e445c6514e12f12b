#include "api/task_handlers.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <thread>

#include "api/envelope.h"
#include "api/request_schemas.h"
#include "api/request_body.h"
#include "common/text.h"
#include "tasks/task_file.h"
#include "tasks/task_runs.h"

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

std::int32_t maxConnsSetting(const TaskManager& manager) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      manager.settings().maxConnsPerTask, 0, std::numeric_limits<std::int32_t>::max()));
}

std::int64_t clockNanos(const TaskManager& manager) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(manager.now().time_since_epoch())
      .count();
}

// The caller holds the registry's exclusive lock. The clock may repeat within one tick, and
// a new task must never replace another, so a taken id moves on to the next number.
std::string newTaskId(const TaskManager& manager) {
  for (std::int64_t n = clockNanos(manager);; ++n) {
    std::string id = fmt::format("task_{}", n);
    if (!manager.tasks.contains(id)) return id;
  }
}

std::string newBatchTaskId(const TaskManager& manager, std::size_t position) {
  for (std::int64_t n = clockNanos(manager);; ++n) {
    std::string id = fmt::format("task_{}_{}", n, position);
    if (!manager.tasks.contains(id)) return id;
  }
}

// Name of the first task other than `except` that listens on `port`. The caller holds the
// registry lock and no task's lock: each task's own lock is taken in turn.
std::optional<std::string> portOwner(const TaskManager& manager, const std::string& port,
                                     const ForwardTask* except = nullptr) {
  for (const auto& [id, task] : manager.tasks) {
    if (task.get() == except) continue;
    std::lock_guard lock(task->mu);
    if (task->ListenPort == port) return task->Name;
  }
  return std::nullopt;
}

// A listening port as the panel accepts it: 1 to 65535 in plain decimal digits. "0" would
// listen on a port the system picks, and a sign, blank or leading zero would let two texts
// name one port past the duplicate check.
bool validListenPort(const std::string& text) {
  if (text.empty() || text.size() > 5 || text[0] == '0') return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

constexpr const char* kMsgInvalidPort = "端口号无效";

std::string portTakenMessage(const std::string& port, const std::string& owner) {
  return fmt::format("监听端口 {} 已被任务 [{}] 占用", port, owner);
}

std::shared_ptr<ForwardTask> buildAddedTask(TaskManager& manager, const Record& body,
                                            const Targets& targets) {
  TaskInfo info;
  info.Name = recordText(body, "name");
  info.ListenPort = recordText(body, "listenPort");
  info.TargetAddr = targets.first;
  info.TargetAddrs = targets.list;
  info.Status = TaskStatus::Stopped;
  info.MaxConns = maxConnsSetting(manager);
  info.RateLimit = 0;
  info.HealthStatus = "unknown";
  info.ErrorMessage = recordText(body, "errorMessage");
  if (auto it = body.find("startTime"); it != body.end()) {
    info.StartTime = parseStartTime(it->get_ref<const std::string&>());
  }
  auto task = std::make_shared<ForwardTask>(info);
  TaskTraffic& traffic = *task->traffic;
  traffic.TCPConnections.store(recordValue<std::int32_t>(body, "tcpConnections"));
  traffic.UDPConnections.store(recordValue<std::int32_t>(body, "udpConnections"));
  traffic.BytesSent.store(recordValue<std::int64_t>(body, "bytesSent"));
  traffic.BytesRecv.store(recordValue<std::int64_t>(body, "bytesRecv"));
  return task;
}

}  // namespace

HttpReply handleTasks(ApiContext& api, const RequestContext&) {
  std::vector<TaskInfo> copies;
  {
    std::shared_lock registry(api.manager.mu);
    copies.reserve(api.manager.tasks.size());
    for (const auto& [id, task] : api.manager.tasks) copies.push_back(task->info());
  }
  auto data = nlohmann::ordered_json::array();
  for (const auto& info : copies) data.push_back(taskToJson(info));
  return respondJSON(okResponse("", std::move(data)));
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
  if (!validListenPort(port)) return respondJSON(failResponse(kMsgInvalidPort));
  const Targets targets =
      applyCommaRule(target, recordValue<std::vector<std::string>>(record, "targetAddrs"));
  auto task = buildAddedTask(api.manager, record, targets);

  TaskManager& manager = api.manager;
  std::optional<std::string> owner;
  {
    std::unique_lock registry(manager.mu);
    owner = portOwner(manager, port);
    if (!owner) {
      task->ID = newTaskId(manager);
      manager.tasks.emplace(task->ID, task);
    }
  }
  if (owner) return respondJSON(failResponse(portTakenMessage(port, *owner)));

  manager.addLog(fmt::format("✅ 添加任务: {} (:{} -> {})", name, port, targetText(targets)));
  saveConfig(manager);
  manager.notifyEvent("create", task, "任务已创建");
  return respondJSON(okResponse("任务添加成功", mapPayload({{"id", task->ID}})));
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

  TaskManager& manager = api.manager;
  std::vector<std::string> added;
  std::vector<std::string> errors;
  for (std::size_t position = 0; position < entries->size(); ++position) {
    const Record& entry = (*entries)[position];
    const std::size_t line = position + 1;
    TaskInfo info;
    info.Name = recordText(entry, "name");
    info.ListenPort = recordText(entry, "listenPort");
    info.TargetAddr = recordText(entry, "targetAddr");
    if (info.Name.empty() || info.ListenPort.empty() || info.TargetAddr.empty()) {
      errors.push_back(fmt::format("第{}行: 信息不完整", line));
      continue;
    }
    if (!validListenPort(info.ListenPort)) {
      errors.push_back(fmt::format("第{}行: {}", line, kMsgInvalidPort));
      continue;
    }
    info.Status = TaskStatus::Stopped;
    info.MaxConns = maxConnsSetting(manager);
    std::shared_ptr<ForwardTask> task;
    {
      std::unique_lock registry(manager.mu);
      if (!portOwner(manager, info.ListenPort)) {
        info.ID = newBatchTaskId(manager, position);
        task = std::make_shared<ForwardTask>(info);
        manager.tasks.emplace(info.ID, task);
      }
    }
    if (!task) {
      errors.push_back(fmt::format("第{}行: 端口 {} 已存在", line, info.ListenPort));
      continue;
    }
    manager.addLog(
        fmt::format("✅ 添加: {} (:{} -> {})", info.Name, info.ListenPort, info.TargetAddr));
    added.push_back(info.ID);
    manager.notifyEvent("create", task, "批量添加任务");
    // Consecutive entries read the clock at least a millisecond apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  saveConfig(manager);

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
  if (!validListenPort(port)) return respondJSON(failResponse(kMsgInvalidPort));
  // An edit takes the add's comma rule, and a target without commas drops any earlier list, so
  // that the edited target is where traffic goes.
  const Targets targets = applyCommaRule(target, {});

  TaskManager& manager = api.manager;
  std::optional<std::string> failure;
  bool stopped = false;
  {
    std::unique_lock registry(manager.mu);
    auto it = manager.tasks.find(id);
    if (it == manager.tasks.end()) {
      failure = kMsgTaskNotFound;
    } else if (auto owner = portOwner(manager, port, it->second.get())) {
      failure = portTakenMessage(port, *owner);
    } else {
      ForwardTask& task = *it->second;
      std::lock_guard lock(task.mu);
      const std::string oldName = task.Name;
      if (task.Status == TaskStatus::Running) {
        stopTaskInternal(task);
        stopped = true;
        manager.addLog(fmt::format("⏹ 任务已停止(编辑中): {}", oldName));
      }
      task.Name = name;
      task.ListenPort = port;
      task.TargetAddr = targets.first;
      task.TargetAddrs = targets.list;
      task.ErrorMessage.clear();
      manager.addLog(fmt::format("✏️ 更新任务: {} -> [{}] {} -> {}", oldName, name, port,
                                 targetText(targets)));
    }
  }
  if (failure) return respondJSON(failResponse(*failure));
  saveConfig(manager);
  return respondJSON(okResponse(stopped ? "任务更新成功，任务已停止，请手动启动" : "任务更新成功"));
}

HttpReply handleDeleteTask(ApiContext& api, const RequestContext& ctx) {
  auto request = decodeTaskIdRequest(ctx);
  if (request.refusal) return std::move(*request.refusal);
  const std::string& id = request.id;

  TaskManager& manager = api.manager;
  std::shared_ptr<ForwardTask> task;
  std::string name;
  std::optional<std::string> failure;
  {
    std::unique_lock registry(manager.mu);
    auto it = manager.tasks.find(id);
    if (it == manager.tasks.end()) {
      failure = kMsgTaskNotFound;
    } else {
      task = it->second;
      {
        std::lock_guard lock(task->mu);
        // A task whose listeners are still opening must not vanish underneath its start.
        if (task->Status == TaskStatus::Running || task->starting) failure = "请先停止任务再删除";
        name = task->Name;
      }
      if (!failure) manager.tasks.erase(it);
    }
  }
  if (failure) return respondJSON(failResponse(*failure));

  manager.addLog(fmt::format("🗑 删除任务: {}", name));
  saveConfig(manager);
  manager.notifyEvent("delete", task, "任务已删除");
  return respondJSON(okResponse("任务已删除"));
}

}  // namespace pf
