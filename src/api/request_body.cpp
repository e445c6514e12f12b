/*
 * Takes a request from method check to decoded record, stopping at the first refusal. Callers test
 * `record` before use: when it is empty, `refusal` holds the reply to send.
 */
#include "api/request_body.h"

#include "api/request_schemas.h"

namespace pf {

bool requirePost(const RequestContext& ctx, std::optional<HttpReply>& refusal) {
  // Compared as sent: "post" is refused like "GET".
  if (ctx.request.method_string() == "POST") return true;
  refusal = respondJSON(failResponse(kMsgMethodNotAllowed));
  return false;
}

DecodedRequest decodeRequestBody(const RequestContext& ctx, const RecordSchema& schema) {
  DecodedRequest out;
  // An oversized body is never decoded; its record stays empty and it gets the same reply as a
  // malformed one.
  if (!ctx.bodyTooLarge) out.record = decodeRecord(ctx.request.body(), schema, Trailing::Ignore);
  if (!out.record) out.refusal = respondJSON(failResponse(kMsgBadParams));
  return out;
}

DecodedRequest decodePostRequest(const RequestContext& ctx, const RecordSchema& schema) {
  DecodedRequest out;
  if (!requirePost(ctx, out.refusal)) return out;
  return decodeRequestBody(ctx, schema);
}

std::string recordText(const Record& record, const char* key) {
  // A missing key and an empty string look the same to the caller, so a task id may come back
  // empty without a refusal.
  auto it = record.find(key);
  return it == record.end() ? std::string() : it->get<std::string>();
}

TaskIdRequest decodeTaskIdRequest(const RequestContext& ctx) {
  TaskIdRequest request;
  auto body = decodePostRequest(ctx, idSchema());
  if (!body.record) {
    request.refusal = std::move(body.refusal);
    return request;
  }
  request.id = recordText(*body.record, "id");
  return request;
}

}  // namespace pf
