#pragma once
#include <optional>
#include <string>

#include "api/envelope.h"
#include "api/http_types.h"
#include "common/json_record.h"

namespace pf {

// The first two steps every API handler shares: the POST check and the body.
// On refusal `refusal` holds the answer to send and `record` is empty.
struct DecodedRequest {
  std::optional<Record> record;
  std::optional<HttpReply> refusal;
};

// True when the method is exactly "POST"; otherwise fills `refusal` with "方法不允许".
bool requirePost(const RequestContext& ctx, std::optional<HttpReply>& refusal);

// Reads exactly one JSON value from the body into `schema`: keys matched without regard
// to case, unknown keys ignored, trailing text not read; null gives an empty record.
// Any decoding failure (and a body over the size limit) refuses with "参数错误".
DecodedRequest decodeRequestBody(const RequestContext& ctx, const RecordSchema& schema);

// Both steps for a POST handler: the method check, then the body.
DecodedRequest decodePostRequest(const RequestContext& ctx, const RecordSchema& schema);

// The calls that name one task: a POST with the body {"id": "..."}. Holds the id, or the
// refusal to send instead.
struct TaskIdRequest {
  std::string id;
  std::optional<HttpReply> refusal;
};
TaskIdRequest decodeTaskIdRequest(const RequestContext& ctx);

// A text field of a decoded record, or "" when it was absent.
std::string recordText(const Record& record, const char* key);

}  // namespace pf
