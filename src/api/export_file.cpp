#include "api/export_file.h"

#include <fmt/format.h>

#include "common/json_record.h"
#include "common/text.h"
#include "tasks/task_file.h"

namespace pf {
namespace {

// An id from another gateway is kept only in the form ours take; anything else gets a fresh one.
bool plainId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The reason an entry cannot be a task, or nullopt.
Failure checkEntry(const nlohmann::json& entry, TaskInfo& out) {
  if (!entry.is_object()) return "不是任务对象";
  auto record = decodeRecord(entry.dump(), savedTaskSchema(), Trailing::Reject);
  if (!record) return "字段类型错误";
  SavedTask saved = decodeSavedTask(*record);
  if (saved.invalidLimits) return fmt::format("流量配额或到期设置无效（{}）", *saved.invalidLimits);
  if (saved.invalidRate) return *saved.invalidRate;
  if (saved.invalidClientCap) return *saved.invalidClientCap;
  if (saved.invalidAccess) return *saved.invalidAccess;
  if (saved.invalidBalance) return *saved.invalidBalance;
  TaskInfo& info = saved.info;
  if (info.Name.empty() || info.ListenPort.empty() || info.TargetAddr.empty()) return "信息不完整";
  if (!parseListenPort(info.ListenPort)) return fmt::format("端口号无效: {}", info.ListenPort);
  if (!plainId(info.ID)) info.ID.clear();
  info.HealthStatus = "unknown";
  out = std::move(info);
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json encodeExportFile(const std::vector<TaskInfo>& tasks, SysTime exportedAt) {
  nlohmann::ordered_json file;
  file["format"] = kExportFormat;
  file["version"] = kExportVersion;
  file["exportedAt"] = formatRfc3339Local(exportedAt);
  file["tasks"] = nlohmann::ordered_json::array();
  for (const TaskInfo& task : tasks) file["tasks"].push_back(encodeSavedTask(task));
  return file;
}

DecodedExportFile decodeExportFile(const nlohmann::json& given) {
  DecodedExportFile out;
  nlohmann::json file = given;
  if (given.is_string()) {
    const std::string& text = given.get_ref<const std::string&>();
    // The record decoder first: it bounds the nesting that the general parser would follow.
    static const RecordSchema anyObject{};
    if (!decodeRecord(text, anyObject, Trailing::Reject)) {
      out.refusal = "文件不是有效的JSON对象";
      return out;
    }
    file = nlohmann::json::parse(text, nullptr, false);
  }
  if (!file.is_object()) {
    out.refusal = "文件不是有效的JSON对象";
    return out;
  }
  auto format = file.find("format");
  if (format == file.end() || *format != kExportFormat) {
    out.refusal = fmt::format("不是任务导出文件（format 应为 {}）", kExportFormat);
    return out;
  }
  auto version = file.find("version");
  if (version == file.end() || !version->is_number_integer() || *version != kExportVersion) {
    out.refusal = fmt::format("不支持的导出文件版本（应为 {}）", kExportVersion);
    return out;
  }
  auto tasks = file.find("tasks");
  if (tasks == file.end() || !tasks->is_array()) {
    out.refusal = "文件中没有任务列表";
    return out;
  }
  if (tasks->size() > kMaxImportTasks) {
    out.refusal = fmt::format("任务过多（{} 个，最多 {} 个）", tasks->size(), kMaxImportTasks);
    return out;
  }
  out.tasks.resize(tasks->size());
  for (std::size_t position = 0; position < tasks->size(); ++position) {
    if (Failure wrong = checkEntry((*tasks)[position], out.tasks[position])) {
      out.refusal = fmt::format("第 {} 个任务无效: {}", position + 1, *wrong);
      out.tasks.clear();
      return out;
    }
  }
  return out;
}

}  // namespace pf
