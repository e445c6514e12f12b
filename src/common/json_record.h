#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pf {

// Number: any JSON number, an integer that fits 64 bits as one and every other as a double, for
// a field that refuses fractions in its own words.
enum class FieldKind { String, Int32, Int64, Bool, Time, StringList, RecordList, Number };

struct RecordSchema;

struct FieldSpec {
  std::string key;
  FieldKind kind;
  // Schema of each element of a RecordList field.
  const RecordSchema* element = nullptr;
};

struct RecordSchema {
  std::vector<FieldSpec> fields;
};

// A decoded object: only the schema's keys, in schema order, each holding a type-checked value
// (String and Time as strings, Int32 and Int64 as integers, Number as a number, lists as arrays).
using Record = nlohmann::ordered_json;

// Ignore: read the first JSON value and leave whatever follows unread (a streaming decoder).
// Reject: only whitespace may follow the value.
enum class Trailing { Ignore, Reject };

// Decodes one JSON object into `schema`; the literal null gives an empty Record.
// Keys match exactly first, else without regard to letter case; unknown keys are skipped;
// a null value leaves its field as it was. nullopt on malformed JSON or any wrong type.
std::optional<Record> decodeRecord(std::string_view text, const RecordSchema& schema,
                                   Trailing trailing);

// Decodes a JSON array of such objects; a null element gives an empty Record in its place,
// the literal null an empty list.
std::optional<std::vector<Record>> decodeRecordList(std::string_view text,
                                                    const RecordSchema& schema, Trailing trailing);

}  // namespace pf
