#include "api/transfer_handlers.h"

#include <fmt/format.h>

#include "api/envelope.h"
#include "api/export_file.h"
#include "api/request_body.h"
#include "common/json_text.h"

namespace pf {
namespace {

const RecordSchema& importSchema() {
  static const RecordSchema schema{{{"mode", FieldKind::String}}};
  return schema;
}

std::optional<ImportMode> parseMode(const std::string& text) {
  if (text == "preview") return ImportMode::Preview;
  if (text == "skip") return ImportMode::Skip;
  if (text == "replace") return ImportMode::Replace;
  return std::nullopt;
}

nlohmann::ordered_json stepToJson(const ImportStep& step) {
  nlohmann::ordered_json j;
  j["name"] = step.info.Name;
  j["listenPort"] = step.info.ListenPort;
  j["targetAddr"] = step.info.TargetAddr;
  j["conflict"] = step.conflict;
  j["existingId"] = step.existingId;
  j["existingName"] = step.existingName;
  j["action"] = step.action;
  j["id"] = step.id;
  if (!step.error.empty()) j["error"] = step.error;
  return j;
}

std::string outcomeMessage(const ImportOutcome& o, ImportMode mode) {
  if (mode == ImportMode::Preview) {
    return fmt::format("将添加 {} 个任务，{} 个端口冲突，{} 个文件内重复", o.added, o.conflicts,
                       o.skipped);
  }
  std::string message =
      fmt::format("导入完成: 添加 {} 个，替换 {} 个，跳过 {} 个", o.added, o.replaced, o.skipped);
  if (o.failed != 0) message += fmt::format("，{} 个失败", o.failed);
  return message;
}

}  // namespace

HttpReply handleExportTasks(ApiContext& api, const RequestContext& ctx) {
  if (ctx.request.method_string() != "GET") return respondJSON(failResponse(kMsgMethodNotAllowed));
  const SysTime now = api.manager.now();
  HttpReply reply;
  reply.response.result(http::status::ok);
  reply.response.set(http::field::content_type, "application/json");
  reply.response.set(
      http::field::content_disposition,
      fmt::format("attachment; filename=\"portfwd-tasks-{}.json\"", formatFileStamp(now)));
  reply.response.set(http::field::cache_control, "no-store");
  reply.response.body() =
      encodeJsonIndented(encodeExportFile(api.manager.registry().snapshotTasks(), now));
  return reply;
}

HttpReply handleImportTasks(ApiContext& api, const RequestContext& ctx) {
  std::optional<HttpReply> refusal;
  if (!requirePost(ctx, refusal)) return std::move(*refusal);
  if (ctx.bodyTooLarge) return respondJSON(failResponse("导入文件过大"));
  // The record decoder checks the body is one bounded JSON value before the general parser reads
  // it.
  auto envelope = decodeRequestBody(ctx, importSchema());
  if (!envelope.record) return std::move(*envelope.refusal);
  const auto mode = parseMode(recordText(*envelope.record, "mode"));
  if (!mode) return respondJSON(failResponse("导入方式无效（应为 preview、skip 或 replace）"));
  const auto body = nlohmann::json::parse(ctx.request.body(), nullptr, false);
  auto file = body.is_object() ? body.find("file") : body.end();
  if (!body.is_object() || file == body.end()) return respondJSON(failResponse("缺少导入文件"));

  DecodedExportFile decoded = decodeExportFile(*file);
  if (decoded.refusal)
    return respondJSON(failResponse(fmt::format("导入文件无效: {}", *decoded.refusal)));
  if (decoded.tasks.empty()) return respondJSON(failResponse("导入文件中没有任务"));

  const ImportOutcome outcome = api.manager.imports().run(std::move(decoded.tasks), *mode);
  nlohmann::ordered_json data;
  data["added"] = outcome.added;
  data["replaced"] = outcome.replaced;
  data["skipped"] = outcome.skipped;
  data["failed"] = outcome.failed;
  data["conflicts"] = outcome.conflicts;
  data["tasks"] = nlohmann::ordered_json::array();
  for (const ImportStep& step : outcome.steps) data["tasks"].push_back(stepToJson(step));
  return respondJSON(okResponse(outcomeMessage(outcome, *mode), std::move(data)));
}

}  // namespace pf
