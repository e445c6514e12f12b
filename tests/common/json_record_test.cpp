#include "common/json_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/json_text.h"

namespace pf {
namespace {

// The order of the entries is the order in which decoded fields come out, whatever the order in
// the input. The static object lasts until the program ends, so configSchema can keep a pointer to
// it.
const RecordSchema& itemSchema() {
  static const RecordSchema schema{{
      {"id", FieldKind::String},
      {"name", FieldKind::String},
      {"maxConns", FieldKind::Int32},
      {"bytes", FieldKind::Int64},
      {"locked", FieldKind::Bool},
      {"startTime", FieldKind::Time},
      {"targetAddrs", FieldKind::StringList},
  }};
  return schema;
}

const RecordSchema& configSchema() {
  static const RecordSchema schema{{
      {"tasks", FieldKind::RecordList, &itemSchema()},
      {"webPort", FieldKind::String},
  }};
  return schema;
}

// The decoded record as compact text, or "FAIL".
std::string decodeText(std::string_view text, const RecordSchema& schema, Trailing trailing) {
  auto record = decodeRecord(text, schema, trailing);
  // A failed decode and an empty record stay apart: the text null decodes to a record without
  // fields and gives {}, while a refused text gives FAIL.
  return record ? encodeJson(*record) : "FAIL";
}

struct Case {
  std::string input;
  std::string expected;
};

void expectDecodes(const Case* begin, const Case* end, const RecordSchema& schema,
                   Trailing trailing) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->input);
    EXPECT_EQ(decodeText(c->input, schema, trailing), c->expected);
  }
}

// Catches keys matched with the wrong letter-case rule, kept when unknown, or kept out of order.
TEST(JsonRecordTest, MatchesKeysLikeTheClientsExpect) {
  // Letter case is folded beyond ASCII: U+0130 matches i, the long s U+017F matches s, and the
  // Kelvin sign U+212A matches k. When spellings of one key repeat, the later value wins, so id
  // "a" followed by ID "b" gives "b". Unknown keys are dropped with their whole value, even a
  // number such as 2.5e400 that no double can hold.
  const Case cases[] = {
      {R"({"id":"a","name":"n"})", R"({"id":"a","name":"n"})"},
      {R"({"name":"n","id":"a"})", R"({"id":"a","name":"n"})"},
      {R"({"ID":"a"})", R"({"id":"a"})"},
      {R"({"Id":"a","NAME":"n","MAXCONNS":3})", R"({"id":"a","name":"n","maxConns":3})"},
      {"{\"\u0130D\":\"a\",\"maxConn\u017F\":1,\"loc\u212Aed\":true}",
       R"({"id":"a","maxConns":1,"locked":true})"},
      {R"({"i d":"a","idx":"b"})", "{}"},
      {R"({"id":"a","ID":"b"})", R"({"id":"b"})"},
      {R"({"ID":"b","id":"a"})", R"({"id":"a"})"},
      {R"({"x":{"y":[1,2.5e400,{"z":null}],"w":"\u00e9"},"id":"a","v":-0.1e-3})", R"({"id":"a"})"},
      {R"({"id":{"nested":"object"}})", "FAIL"},
  };
  expectDecodes(std::begin(cases), std::end(cases), itemSchema(), Trailing::Reject);
}

// Catches a value of the wrong JSON type being accepted or coerced instead of failing the decode.
TEST(JsonRecordTest, RefusesWrongTypes) {
  // Integers must be written without fraction or exponent, so 1.0 and 1e2 fail although their
  // values are whole. The range ends are exact: 2147483647 fits an Int32 field, and 2147483648
  // fails instead of wrapping. A null inside a string list becomes an empty string and keeps its
  // place.
  const Case cases[] = {
      {R"({"id":1})", "FAIL"},
      {R"({"id":true})", "FAIL"},
      {R"({"id":["a"]})", "FAIL"},
      {R"({"maxConns":"3"})", "FAIL"},
      {R"({"maxConns":1.5})", "FAIL"},
      {R"({"maxConns":1.0})", "FAIL"},
      {R"({"maxConns":1e2})", "FAIL"},
      {R"({"maxConns":-0})", R"({"maxConns":0})"},
      {R"({"maxConns":2147483647})", R"({"maxConns":2147483647})"},
      {R"({"maxConns":-2147483648})", R"({"maxConns":-2147483648})"},
      {R"({"maxConns":2147483648})", "FAIL"},
      {R"({"maxConns":-2147483649})", "FAIL"},
      {R"({"bytes":9223372036854775807})", R"({"bytes":9223372036854775807})"},
      {R"({"bytes":-9223372036854775808})", R"({"bytes":-9223372036854775808})"},
      {R"({"bytes":9223372036854775808})", "FAIL"},
      {R"({"locked":false})", R"({"locked":false})"},
      {R"({"locked":"true"})", "FAIL"},
      {R"({"locked":1})", "FAIL"},
      {R"({"targetAddrs":["a",null,"b"]})", R"({"targetAddrs":["a","","b"]})"},
      {R"({"targetAddrs":[]})", R"({"targetAddrs":[]})"},
      {R"({"targetAddrs":"a"})", "FAIL"},
      {R"({"targetAddrs":["a",1]})", "FAIL"},
      {R"({"targetAddrs":[["a"]]})", "FAIL"},
  };
  expectDecodes(std::begin(cases), std::end(cases), itemSchema(), Trailing::Reject);
}

// Catches time texts accepted that the clients' strict RFC 3339 reading refuses, or the reverse.
TEST(JsonRecordTest, ChecksTimeFields) {
  // Puts the text between the quotes without escaping it, so a row can carry a JSON escape of its
  // own.
  auto accepted = [](std::string_view time) {
    return decodeRecord(std::string(R"({"startTime":")") + std::string(time) + "\"}", itemSchema(),
                        Trailing::Reject)
        .has_value();
  };
  // These rows sit at the edges of what is allowed: year 1, the leap day of 2024, an offset of
  // 23:59 and a fraction of twelve digits.
  const std::string_view good[] = {
      "2026-12-16T06:03:07Z",   "2026-12-16T14:03:07.123456789+08:00",
      "0001-01-01T00:00:00Z",   "2024-02-29T23:59:59-23:59",
      "2026-12-16T06:03:07.1Z", "2026-12-16T06:03:07.123456789012Z",
  };
  // Calendar and clock limits are checked as well as the shape: 2023 has no February 29, April
  // ends on day 30, and second 60 is refused even though RFC 3339 has it for leap seconds.
  const std::string_view bad[] = {
      "",
      "2026-12-16",
      "2026-12-16T06:03:07",
      "2026-12-16t06:03:07Z",
      "2026-12-16T06:03:07z",
      "2026-12-16 06:03:07Z",
      "2026-12-16T6:03:07Z",
      "2026-12-16T06:03:07,5Z",
      "2026-12-16T06:03:07.Z",
      "2026-12-16T06:03:60Z",
      "2026-12-16T24:00:00Z",
      "2023-02-29T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-12-16T06:03:07+24:00",
      "2026-12-16T06:03:07+08:60",
      "2026-12-16T06:03:07+0800",
      "2026-12-16T06:03:07Z ",
      // An escaped character, even one that unescapes to a digit.
      "\\u0032026-12-16T06:03:07Z",
  };
  for (auto t : good) EXPECT_TRUE(accepted(t)) << t;
  for (auto t : bad) EXPECT_FALSE(accepted(t)) << t;
  EXPECT_EQ(decodeText(R"({"startTime":20261216})", itemSchema(), Trailing::Reject), "FAIL");
  // An accepted time comes back with the same characters it had in the input.
  EXPECT_EQ(decodeText(R"({"startTime":"2026-12-16T06:03:07Z"})", itemSchema(), Trailing::Reject),
            R"({"startTime":"2026-12-16T06:03:07Z"})");
}

// Catches null treated as an error, or as clearing a value that a duplicate key set before.
TEST(JsonRecordTest, TreatsNullAsAbsent) {
  // A null leaves an earlier string alone, so id stays "a", but it does clear an earlier list:
  // targetAddrs set to ["x"] and then to null is missing from the result.
  const Case cases[] = {
      {"null", "{}"},
      {" \n\tnull\r\n", "{}"},
      {R"({"id":null,"maxConns":null,"locked":null,"startTime":null,"targetAddrs":null})", "{}"},
      {R"({"id":"a","id":null})", R"({"id":"a"})"},
      {R"({"targetAddrs":["x"],"targetAddrs":null})", "{}"},
  };
  expectDecodes(std::begin(cases), std::end(cases), itemSchema(), Trailing::Reject);
}

// Catches trailing bytes read by the streaming form, or let through by the whole-text form.
TEST(JsonRecordTest, HandlesTrailingTextPerMode) {
  struct TrailingCase {
    std::string input;
    std::string ignoring;
    std::string rejecting;
  };
  // White space after the value passes in both modes. In the last row the value ends after null,
  // so Ignore gives {} whatever follows, while Reject fails on the x.
  const TrailingCase cases[] = {
      {R"({"id":"a"})", R"({"id":"a"})", R"({"id":"a"})"},
      {"{\"id\":\"a\"} \r\n\t", R"({"id":"a"})", R"({"id":"a"})"},
      {R"({"id":"a"} garbage)", R"({"id":"a"})", "FAIL"},
      {R"({"id":"a"}{"id":"b"})", R"({"id":"a"})", "FAIL"},
      {R"({"id":"a"}})", R"({"id":"a"})", "FAIL"},
      {"{\"id\":\"a\"}\xff", R"({"id":"a"})", "FAIL"},
      {"nullx", "{}", "FAIL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(decodeText(c.input, itemSchema(), Trailing::Ignore), c.ignoring);
    EXPECT_EQ(decodeText(c.input, itemSchema(), Trailing::Reject), c.rejecting);
  }
}

// Catches malformed or non-object input decoding to an empty record instead of failing.
TEST(JsonRecordTest, RefusesMalformedAndNonObjectInput) {
  // Many rows put the bad value under x, a key the schema lacks, to show that dropped values must
  // still be valid JSON. The last row needs its explicit length: the object takes 10 bytes and the
  // NUL is the 11th, and without the length the string would end before the NUL and be valid.
  const std::string inputs[] = {
      "",
      "   \n",
      "\xEF\xBB\xBF{\"id\":\"a\"}",
      " \xEF\xBB\xBF{}",
      R"([{"id":"a"}])",
      R"("id")",
      "1",
      "true",
      "nul",
      R"({"id":"a")",
      R"({"id":"a",})",
      R"({'id':'a'})",
      R"({"id":"a" "name":"b"})",
      R"({"id" "a"})",
      R"({id:"a"})",
      R"({"x":01})",
      R"({"x":-})",
      R"({"x":1.})",
      R"({"x":.5})",
      R"({"x":1e})",
      R"({"x":+1})",
      R"({"x":[1,]})",
      R"({"x":[1,2})",
      R"({"x":{"a":1]})",
      R"({"x":tru})",
      R"({"x":NaN})",
      "{\"x\":\"a\x01\"}",
      R"({"x":"\q"})",
      R"({"x":"\u12"})",
      R"({"x":"unterminated})",
      std::string("{\"id\":\"a\"}\0", 11),
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(decodeRecord(input, itemSchema(), Trailing::Reject));
  }
  // The streaming form still needs one complete, valid value first.
  EXPECT_FALSE(decodeRecord(R"({"id":"a")", itemSchema(), Trailing::Ignore));
  EXPECT_FALSE(decodeRecord("", itemSchema(), Trailing::Ignore));
  EXPECT_FALSE(decodeRecord("\xEF\xBB\xBF{}", itemSchema(), Trailing::Ignore));
}

// Catches string escapes or stray bytes decoded differently from the clients' decoder.
TEST(JsonRecordTest, UnescapesStrings) {
  const Case cases[] = {
      {R"({"name":"a\u003cb\u0026\"\\\/\b\f\n\r\t"})",
       R"({"name":"a\u003cb\u0026\"\\/\b\f\n\r\t"})"},
      {R"({"name":"\u4e2d\ud83d\ude00"})", "{\"name\":\"中😀\"}"},
      {R"({"name":"\ud800x"})", "{\"name\":\"\uFFFDx\"}"},
      {R"({"name":"\ude00\ud800\ud83d\ude00"})", "{\"name\":\"\uFFFD\uFFFD😀\"}"},
      {"{\"name\":\"a\xff"
       "b\"}",
       "{\"name\":\"a\uFFFDb\"}"},
      {"{\"name\":\"中文\x7f\"}", "{\"name\":\"中文\x7f\"}"},
      {R"({"n\u0061me":"x"})", R"({"name":"x"})"},
  };
  expectDecodes(std::begin(cases), std::end(cases), itemSchema(), Trailing::Reject);
}

// Catches nested record lists losing null elements, elements' key rules, or duplicate merging.
TEST(JsonRecordTest, DecodesNestedRecordLists) {
  // A repeated list is merged by position and takes the length of the later one. In the fourth row
  // the first element keeps id "a", its name changes from "x" to "b", and the element with id "z"
  // disappears. A null element becomes an empty record, so the elements after it keep their
  // positions.
  const Case cases[] = {
      {R"({"tasks":[{"id":"a"},null,{"ID":"c","junk":[1]}],"webPort":"1"})",
       R"({"tasks":[{"id":"a"},{},{"id":"c"}],"webPort":"1"})"},
      {R"({"webPort":"9999","tasks":[]})", R"({"tasks":[],"webPort":"9999"})"},
      {R"({"tasks":null,"webPort":"1"})", R"({"webPort":"1"})"},
      {R"({"tasks":[{"id":"a","name":"x"},{"id":"z"}],"tasks":[{"name":"b"}]})",
       R"({"tasks":[{"id":"a","name":"b"}]})"},
      {R"({"tasks":{"id":"a"}})", "FAIL"},
      {R"({"tasks":[{"id":"a"},"b"]})", "FAIL"},
      {R"({"tasks":[[]]})", "FAIL"},
      {R"({"tasks":[{"id":1}]})", "FAIL"},
      {R"({"webPort":9999})", "FAIL"},
  };
  expectDecodes(std::begin(cases), std::end(cases), configSchema(), Trailing::Reject);
}

// Catches the list form keeping null elements out, or accepting an object or scalars.
TEST(JsonRecordTest, DecodesRecordArrays) {
  auto listText = [](std::string_view text, Trailing trailing) {
    auto list = decodeRecordList(text, itemSchema(), trailing);
    // The lambda declares no return type, so both returns must have the same one; a bare literal
    // would not compile.
    if (!list) return std::string("FAIL");
    return encodeJson(Record(*list));
  };
  struct ListCase {
    std::string input;
    Trailing trailing;
    std::string expected;
  };
  // A null in place of the list gives an empty list, while a null element gives an empty record.
  // Ignore forgives text after the list but still needs a list first, so empty input fails there
  // too.
  const ListCase cases[] = {
      {"null", Trailing::Reject, "[]"},
      {"[]", Trailing::Reject, "[]"},
      {R"([{"id":"a","x":1},null,{"NAME":"n"}])", Trailing::Reject,
       R"([{"id":"a"},{},{"name":"n"}])"},
      {R"([{"id":"a"}] x)", Trailing::Ignore, R"([{"id":"a"}])"},
      {R"([{"id":"a"}] x)", Trailing::Reject, "FAIL"},
      {R"({"id":"a"})", Trailing::Reject, "FAIL"},
      {R"([1])", Trailing::Reject, "FAIL"},
      {R"(["a"])", Trailing::Reject, "FAIL"},
      {R"([[]])", Trailing::Reject, "FAIL"},
      {R"([{"id":2}])", Trailing::Reject, "FAIL"},
      {"", Trailing::Ignore, "FAIL"},
      {"\xEF\xBB\xBF[]", Trailing::Reject, "FAIL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(listText(c.input, c.trailing), c.expected);
  }
}

// Catches unbounded nesting being accepted, or the limit cutting off legitimate depth.
TEST(JsonRecordTest, LimitsNestingDepth) {
  // For example, nested(2) gives {"x":[[]]}. As x is not in the schema, this also shows that depth
  // is counted inside dropped values.
  auto nested = [](int arrays) {
    return "{\"x\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  // The enclosing object counts as one level.
  EXPECT_TRUE(decodeRecord(nested(9999), itemSchema(), Trailing::Reject));
  // The object and 9999 arrays make 10000 levels, the deepest accepted; one more array is refused.
  EXPECT_FALSE(decodeRecord(nested(10000), itemSchema(), Trailing::Reject));
}

// Catches a name that the writer escapes not coming back unchanged through the reader.
TEST(JsonRecordTest, ReadsBackWhatTheWriterWrites) {
  Record written = Record::object();
  written["id"] = "t1";
  // Mixes characters the writer escapes, such as <, &, quotes, U+2028 and a control byte, with
  // Chinese text that it writes as it is.
  written["name"] = "a<b>&c \u2028 中文 \"q\" \x01";
  auto read = decodeRecord(encodeJsonIndented(written), itemSchema(), Trailing::Reject);
  // Must stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, written);
}

}  // namespace
}  // namespace pf
