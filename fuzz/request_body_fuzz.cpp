// The request-body decoder the API handlers share, with each handler's record schema.
// Input: one byte choosing the schema, the method and the too-large flag, then the body.
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "api/request_body.h"
#include "common/json_record.h"
#include "common/json_text.h"
#include "fuzz_support.h"
#include "handler_schemas.h"
#include "reference_record.h"

namespace pf {
namespace {

using fuzz::check;
using fuzz::fail;
using fuzz::kBatchSchema;
using fuzz::kChangePasswordSchema;
using fuzz::kIdSchema;
using fuzz::kLoginSchema;
using fuzz::kPortSchema;
using fuzz::kTaskSchema;
using fuzz::kUpdateSchema;

// Not a handler's: every kind at once, so that Bool fields are reached too.
const RecordSchema kEveryKindSchema{{
    {"s", FieldKind::String},
    {"i", FieldKind::Int32},
    {"l", FieldKind::Int64},
    {"b", FieldKind::Bool},
    {"t", FieldKind::Time},
    {"list", FieldKind::StringList},
    {"records", FieldKind::RecordList, &kUpdateSchema},
    {"kelvin", FieldKind::String},
}};

const RecordSchema* const kSchemas[] = {&kTaskSchema,  &kBatchSchema,          &kUpdateSchema,
                                        &kIdSchema,    &kLoginSchema,          &kChangePasswordSchema,
                                        &kPortSchema,  &kEveryKindSchema};

bool isValidUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = measureUtf8Rune(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool isDigitAt(const std::string& s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The decoder's promise: only the schema's keys, in schema order, each of its declared type;
// text always valid UTF-8 (invalid input bytes became U+FFFD).
void checkRecordShape(const Record& record, const RecordSchema& schema, int depth = 0) {
  check(record.is_object(), "decoded record is an object", record.dump());
  check(depth < 4, "record nesting follows the schema");
  std::size_t next = 0;
  for (auto it = record.begin(); it != record.end(); ++it) {
    while (next < schema.fields.size() && schema.fields[next].key != it.key()) ++next;
    check(next < schema.fields.size(), "only schema keys, in schema order", record.dump());
    const FieldSpec& field = schema.fields[next++];
    const Record& value = it.value();
    switch (field.kind) {
      case FieldKind::String:
        check(value.is_string() && isValidUtf8(value.get<std::string>()), "String field is UTF-8 text");
        break;
      case FieldKind::Time: {
        check(value.is_string(), "Time field is text");
        const auto& t = value.get_ref<const std::string&>();
        check(t.size() >= 20 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' &&
                  t[16] == ':' && isDigitAt(t, 0) && isDigitAt(t, 18),
              "Time field has the RFC 3339 layout", t);
        break;
      }
      case FieldKind::Int32:
        check(value.is_number_integer() && value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                  value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max(),
              "Int32 field fits 32 bits", value.dump());
        break;
      case FieldKind::Int64:
        check(value.is_number_integer(), "Int64 field is an integer", value.dump());
        break;
      case FieldKind::Bool:
        check(value.is_boolean(), "Bool field is a boolean");
        break;
      case FieldKind::StringList:
        check(value.is_array(), "StringList field is an array");
        for (const auto& e : value) check(e.is_string() && isValidUtf8(e.get<std::string>()), "list of text");
        break;
      case FieldKind::RecordList:
        check(value.is_array(), "RecordList field is an array");
        for (const auto& e : value) checkRecordShape(e, *field.element, depth + 1);
        break;
    }
  }
}

// Whether nlohmann reads this text as the decoder does: not when it holds escapes (lone
// surrogates are U+FFFD here, errors there, and escaped times are refused here), invalid UTF-8
// or a NUL byte (where nlohmann stops reading, taking what follows for the end of the input).
bool comparableWithStrictJson(const std::string& text) {
  return text.find_first_of(std::string_view("\\\0", 2)) == std::string::npos && isValidUtf8(text);
}

void checkRefusal(const HttpReply& reply, const char* message) {
  check(reply.response.result() == http::status::ok, "refusals are 200 answers");
  std::string expected = encodeEnvelope(failResponse(message));
  check(reply.response.body() == expected, "refusal body", reply.response.body());
}

}  // namespace
}  // namespace pf

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pf;
  if (size < 1) return 0;
  const std::uint8_t selector = data[0];
  const RecordSchema& schema = *kSchemas[selector % std::size(kSchemas)];
  const bool post = (selector & 0x10) == 0;
  const bool tooLarge = (selector & 0x20) != 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  HttpRequest request{post ? http::verb::post : http::verb::get, "/api/x", 11};
  request.body() = body;
  RequestContext ctx{request, tooLarge};

  DecodedRequest decoded = decodeRequestBody(ctx, schema);
  check(decoded.record.has_value() != decoded.refusal.has_value(), "exactly one of record and refusal");
  if (tooLarge) check(!decoded.record, "a body over the limit is never decoded");
  if (decoded.refusal) checkRefusal(*decoded.refusal, kMsgBadParams);

  auto strict = decodeRecord(body, schema, Trailing::Reject);
  if (!tooLarge) {
    check(decoded.record == decodeRecord(body, schema, Trailing::Ignore), "handler decodes as decodeRecord");
    // A value that decodes with nothing after it also decodes when trailing text is ignored.
    if (strict) check(decoded.record == strict, "Reject and Ignore agree on a clean value");
  }

  if (decoded.record) {
    const Record& record = *decoded.record;
    checkRecordShape(record, schema);
    // What the panel writes back, the decoder reads as the same record.
    std::string encoded = encodeJson(record);
    auto again = decodeRecord(encoded, schema, Trailing::Reject);
    check(again.has_value(), "re-encoded record decodes", encoded);
    check(*again == record, "re-encoded record decodes to itself", encoded + "\n" + again->dump());
  }

  // Where nlohmann reads the text the same way, both agree on taking it and on what it holds.
  // Past the decoder's nesting limit they part on purpose; the default input size never gets there.
  if (comparableWithStrictJson(body) && body.size() < 10000) {
    auto parsed = fuzz::parseStrict(body);
    if (parsed.refused) check(!strict, "the decoder takes no text that is not JSON", body);
    if (parsed.value) {
      auto expected = fuzz::referenceDecode(*parsed.value, schema);
      check(strict == expected, "the decoder agrees with a plain reading of the JSON",
            body + "\ngot " + (strict ? strict->dump() : "nothing") + "\nwant " +
                (expected ? expected->dump() : "nothing"));
    }
  }

  TaskIdRequest idRequest = decodeTaskIdRequest(ctx);
  if (!post) {
    check(idRequest.refusal.has_value(), "non-POST id call is refused");
    checkRefusal(*idRequest.refusal, kMsgMethodNotAllowed);
  } else {
    auto idRecord = decodeRequestBody(ctx, kIdSchema);
    check(idRequest.refusal.has_value() == !idRecord.record.has_value(), "id call refuses as the decoder does");
    if (idRecord.record) check(idRequest.id == recordText(*idRecord.record, "id"), "id taken from the body");
    if (idRequest.refusal) checkRefusal(*idRequest.refusal, kMsgBadParams);
  }
  return 0;
}
