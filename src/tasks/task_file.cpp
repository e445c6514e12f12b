#include "tasks/task_file.h"

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/json_record.h"
#include "common/json_text.h"
#include "common/text.h"
#include "common/time_text.h"
#include "tasks/client_cap_value.h"
#include "tasks/password_hash.h"
#include "tasks/saved_api_tokens.h"
#include "tasks/task_proxy.h"
#include "tasks/task_rate.h"

namespace pf {

const RecordSchema& savedTaskSchema() {
  static const RecordSchema schema{{
      {"id", FieldKind::String},
      {"name", FieldKind::String},
      {"listenPort", FieldKind::String},
      {"targetAddr", FieldKind::String},
      {"targetAddrs", FieldKind::StringList},
      {"quotaBytes", FieldKind::Int64},
      {"quotaResetDay", FieldKind::Int32},
      {"expiresAt", FieldKind::String},
      {"rateLimit", FieldKind::Int64},
      {"maxConnsPerClient", FieldKind::Number},
      {"allowList", FieldKind::StringList},
      {"denyList", FieldKind::StringList},
      {"proxyProtocol", FieldKind::String},
      {"balance", FieldKind::String},
  }};
  return schema;
}

namespace {

const RecordSchema& savedConfigSchema() {
  static const RecordSchema schema{{
      {"tasks", FieldKind::RecordList, &savedTaskSchema()},
      {"webPort", FieldKind::String},
      {"passwordHash", FieldKind::String},
  }};
  return schema;
}

std::string textOr(const Record& r, const char* key) {
  auto it = r.find(key);
  return it == r.end() ? std::string() : it->get<std::string>();
}

template <typename T>
T valueOr(const Record& r, const char* key, T fallback) {
  auto it = r.find(key);
  return it == r.end() ? fallback : it->get<T>();
}

}  // namespace

nlohmann::ordered_json encodeSavedTask(const TaskInfo& task) {
  nlohmann::ordered_json entry;
  entry["id"] = task.ID;
  entry["name"] = task.Name;
  entry["listenPort"] = task.ListenPort;
  entry["targetAddr"] = task.TargetAddr;
  // Older readers ignore this key; without it a multi-target task would come back with one target.
  if (!task.TargetAddrs.empty()) entry["targetAddrs"] = task.TargetAddrs;
  // Likewise only when set, so that the file of a gateway without quotas stays as it was.
  const TaskLimits& limits = task.Limits;
  if (limits.quotaBytes != 0) entry["quotaBytes"] = limits.quotaBytes;
  if (limits.quotaResetDay != TaskLimits{}.quotaResetDay)
    entry["quotaResetDay"] = limits.quotaResetDay;
  if (!limits.expiresAt.empty()) entry["expiresAt"] = limits.expiresAt;
  if (task.RateLimit > 0) entry["rateLimit"] = task.RateLimit;
  if (task.MaxConnsPerClient > 0) entry["maxConnsPerClient"] = task.MaxConnsPerClient;
  if (!task.Access.allow.empty()) entry["allowList"] = task.Access.allow;
  if (!task.Access.deny.empty()) entry["denyList"] = task.Access.deny;
  if (task.Proxy != ProxyMode::Follow) entry["proxyProtocol"] = proxyModeText(task.Proxy);
  if (task.Balancing != Balance::RoundRobin) entry["balance"] = balanceName(task.Balancing);
  return entry;
}

SavedTask decodeSavedTask(const Record& e) {
  SavedTask saved;
  TaskInfo& info = saved.info;
  info.ID = textOr(e, "id");
  info.Name = textOr(e, "name");
  info.ListenPort = textOr(e, "listenPort");
  info.TargetAddr = textOr(e, "targetAddr");
  if (auto it = e.find("targetAddrs"); it != e.end()) {
    info.TargetAddrs = it->get<std::vector<std::string>>();
  }
  info.Status = TaskStatus::Stopped;
  info.Limits = TaskLimits{valueOr<std::int64_t>(e, "quotaBytes", 0),
                           valueOr<std::int32_t>(e, "quotaResetDay", 1), textOr(e, "expiresAt")};
  if (Failure wrong = checkLimits(info.Limits)) {
    saved.invalidLimits = std::move(wrong);
    info.Limits = TaskLimits{};
  }
  info.RateLimit = valueOr<std::int64_t>(e, "rateLimit", 0);
  if (Failure wrong = checkTaskRate(info.RateLimit)) {
    saved.invalidRate = std::move(wrong);
    info.RateLimit = 0;
  }
  if (auto it = e.find("maxConnsPerClient"); it != e.end()) {
    const ClientCapValue cap = readClientCap(*it);
    info.MaxConnsPerClient = cap.cap;
    saved.invalidClientCap = cap.refusal;
  }
  info.Access = AccessLists{valueOr<std::vector<std::string>>(e, "allowList", {}),
                            valueOr<std::vector<std::string>>(e, "denyList", {})};
  if (Failure wrong = checkAccessLists(info.Access)) {
    saved.invalidAccess = std::move(wrong);
    info.Access = AccessLists{};
  }
  const std::string proxy = textOr(e, "proxyProtocol");
  if (auto mode = parseProxyMode(proxy)) {
    info.Proxy = *mode;
  } else {
    saved.invalidProxy = std::string(kMsgInvalidProxyMode) + ": " + proxy;
  }
  if (auto it = e.find("balance"); it != e.end()) {
    const std::string name = it->get<std::string>();
    if (auto balance = parseBalance(name)) {
      info.Balancing = *balance;
    } else {
      saved.invalidBalance = fmt::format("{}: {}", kMsgInvalidBalance, name);
    }
  }
  return saved;
}

TaskFile::TaskFile(std::filesystem::path path, TaskRegistry& registry, PanelState& panelState,
                   ActivityLog& activity, Console& console, std::function<SysTime()> clock,
                   std::int32_t taskConnLimit)
    : path_(std::move(path)),
      registry_(registry),
      panelState_(panelState),
      activity_(activity),
      console_(console),
      clock_(std::move(clock)),
      taskConnLimit_(taskConnLimit) {}

std::string TaskFile::encode() const {
  nlohmann::ordered_json saved = nlohmann::ordered_json::array();
  for (const TaskInfo& task : registry_.snapshotTasks()) saved.push_back(encodeSavedTask(task));
  nlohmann::ordered_json config;
  config["tasks"] = std::move(saved);
  config["webPort"] = panelState_.getWebPort();
  if (std::string hash = panelState_.getPasswordHash(); !hash.empty()) config["passwordHash"] = hash;
  // Left out while there are none, so that a file stays as it was for whoever never makes one.
  if (auto tokens = panelState_.apiTokens().snapshotStored(); !tokens.empty()) {
    config["apiTokens"] = encodeApiTokens(tokens);
  }
  return encodeJsonIndented(config);
}

// A file that cannot be decoded holds the operator's tasks all the same: keep it under a name of
// its own, since the gateway starts empty and its first save would replace it.
void TaskFile::moveBrokenFileAside() {
  MovedFile moved = pf::moveBrokenFileAside(path_, clock_());
  if (!moved.error) {
    console_.diag(fmt::format("⚠️ 任务配置文件无法解析，已移至 {}，以空配置启动\n", moved.path.string()));
  } else {
    console_.diag(fmt::format("⚠️ 任务配置文件无法解析，且无法移走: {}\n", *moved.error));
  }
}

// The tokens are read on their own: an entry that is no token drops alone, not the whole file.
void TaskFile::loadApiTokens(const std::string& text) {
  auto document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object()) return;
  auto it = document.find("apiTokens");
  if (it == document.end()) return;
  DecodedApiTokens decoded = decodeApiTokens(*it);
  if (decoded.malformed) activity_.addLog("⚠️ 配置中的API令牌无效，已忽略");
  for (std::size_t position : decoded.dropped) {
    activity_.addLog(fmt::format("⚠️ 配置中的第 {} 个API令牌无效，已忽略", position));
  }
  panelState_.apiTokens().restore(std::move(decoded.tokens));
}

Failure TaskFile::save() {
  Failure error;
  {
    std::lock_guard lock(savesMu_);
    error = writeFileAtomically(path_, encode());
  }
  // The change stays in force in memory, so the answer stays a success: the operator learns of
  // the unsaved state here, and the next change tries again.
  if (error) activity_.addLog(fmt::format("❌ 配置保存失败: {}", *error));
  return error;
}

void TaskFile::load() {
  removeStaleTemporaries(path_);
  auto text = readWholeFile(path_);
  if (!text) {
    std::error_code ec;
    // There but unreadable: the first save would replace it, so it goes aside like a broken one.
    if (std::filesystem::exists(path_, ec)) moveBrokenFileAside();
    return;
  }

  std::vector<Record> entries;
  if (auto config = decodeRecord(*text, savedConfigSchema(), Trailing::Reject)) {
    if (std::string port = textOr(*config, "webPort"); !port.empty()) {
      // A text that is no port would keep the panel retrying for ever, and "0" would put it on a
      // port nobody knows: either way the operator could not reach it.
      if (parseListenPort(port)) {
        panelState_.setWebPort(port);
      } else {
        panelState_.setWebPort(kDefaultWebPort);
        activity_.addLog(fmt::format("⚠️ 配置中的Web端口无效: {}，使用默认端口 {}", port, kDefaultWebPort));
      }
    }
    if (std::string hash = textOr(*config, "passwordHash"); !hash.empty()) {
      // Kept as it is, so no login gets in: the operator resets it by deleting the key.
      if (storedPasswordForm(hash) == StoredPasswordForm::Malformed) {
        activity_.addLog("⚠️ 配置中的密码摘要无法识别，登录将被拒绝（删除 passwordHash 后重启可重设密码）");
      }
      panelState_.setPasswordHash(hash);
    }
    loadApiTokens(*text);
    if (auto it = config->find("tasks"); it != config->end()) {
      for (const auto& e : *it) entries.push_back(e);
    }
  } else if (auto list = decodeRecordList(*text, savedTaskSchema(), Trailing::Reject)) {
    entries = std::move(*list);
  } else {
    moveBrokenFileAside();
    return;
  }

  for (const auto& e : entries) {
    SavedTask saved = decodeSavedTask(e);
    TaskInfo& info = saved.info;
    info.MaxConns = taskConnLimit_;
    // The task still loads; the log says so, since without its limits it runs unchecked.
    if (saved.invalidLimits) {
      activity_.addLog(fmt::format(
          "⚠️ 任务 [{}] 的流量配额或到期设置无效（{}），已忽略这些设置",
          info.Name, *saved.invalidLimits));
    }
    if (saved.invalidRate) {
      activity_.addLog(fmt::format("⚠️ 任务 [{}] 的速率限制无效（{}），已忽略", info.Name, *saved.invalidRate));
    }
    if (saved.invalidClientCap) activity_.addLog(fmt::format("⚠️ 任务 [{}] 的{}，已忽略", info.Name, *saved.invalidClientCap));
    if (saved.invalidAccess) {
      activity_.addLog(fmt::format("⚠️ 任务 [{}] 的访问列表无效（{}），已忽略", info.Name, *saved.invalidAccess));
    }
    if (saved.invalidProxy) {
      activity_.addLog(fmt::format("⚠️ 任务 [{}] 的PROXY协议设置无效（{}），已忽略", info.Name, *saved.invalidProxy));
    }
    if (saved.invalidBalance) {
      activity_.addLog(fmt::format("⚠️ 任务 [{}] 的{}，已改用轮询", info.Name, *saved.invalidBalance));
    }
    registry_.restoreTask(std::make_shared<ForwardTask>(info));
  }
  activity_.addLog(fmt::format("📂 加载了 {} 个任务配置", entries.size()));
}

}  // namespace pf
