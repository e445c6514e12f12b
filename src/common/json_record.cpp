#include "common/json_record.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "common/json_text.h"
#include "common/time_text.h"

namespace pf {
namespace {

// Deeper nesting is refused, even inside values that are skipped.
constexpr int kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes one to four bytes depending on the size of the code point: U+00E9 gives 0xC0 | 3 and 0x80
// | 0x29, the bytes C3 A9. Surrogates must not be passed in, as they would come out as invalid
// UTF-8; readEscape pairs or replaces them first.
void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Case-folded form used to match keys: upper of lower, which also maps the dotted and dotless
// capital/small I, the long s and the Kelvin sign onto ASCII letters.
std::string foldKey(std::string_view key) {
  static constexpr struct {
    std::string_view utf8;
    char ascii;
  } kFoldsToAscii[] = {{"\u0130", 'I'}, {"\u0131", 'I'}, {"\u017F", 'S'}, {"\u212A", 'K'}};
  std::string out;
  std::size_t i = 0;
  while (i < key.size()) {
    char c = key[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      ++i;
      continue;
    }
    // An invalid byte measures 0; counting it as 1 keeps the loop moving.
    std::size_t length = std::max<std::size_t>(measureUtf8Rune(key, i), 1);
    std::string_view rune = key.substr(i, length);
    char folded = 0;
    for (const auto& f : kFoldsToAscii) {
      if (rune == f.utf8) folded = f.ascii;
    }
    // Other non-ASCII letters cannot fold onto an ASCII key, so they are kept as they are.
    if (folded != 0) {
      out += folded;
    } else {
      out.append(rune);
    }
    i += length;
  }
  return out;
}

// Two passes, so that an exact match wins even when an earlier field differs from the key only in
// case. Among fields that fold alike, the first in the schema is taken. A null result tells
// decodeObject to skip the value.
const FieldSpec* findField(const RecordSchema& schema, std::string_view key) {
  for (const auto& f : schema.fields) {
    if (f.key == key) return &f;
  }
  std::string folded = foldKey(key);
  for (const auto& f : schema.fields) {
    if (foldKey(f.key) == folded) return &f;
  }
  return nullptr;
}

class RecordDecoder {
 public:
  explicit RecordDecoder(std::string_view text) : in_(text) {}

  // A JSON object, or null which leaves `record` as it is.
  bool decodeRecordValue(Record& record, const RecordSchema& schema) {
    skipSpace();
    if (peek() == 'n') return readLiteral("null");
    if (peek() != '{') return false;
    return decodeObject(record, schema);
  }

  // A JSON array of records, or null which leaves `list` as it is.
  bool decodeRecordArrayValue(Record& list, const RecordSchema& schema) {
    skipSpace();
    if (peek() == 'n') return readLiteral("null");
    if (peek() != '[') return false;
    return decodeArray(list, Record::object(),
                       [&](Record& slot) { return decodeRecordValue(slot, schema); });
  }

  bool finish(Trailing trailing) {
    if (trailing == Trailing::Ignore) return true;
    skipSpace();
    return pos_ == in_.size();
  }

 private:
  // NUL never starts or ends anything valid, so it doubles as the end-of-input mark.
  char peek() const { return pos_ < in_.size() ? in_[pos_] : '\0'; }

  void skipSpace() {
    while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
  }

  bool consume(char c) {
    if (pos_ >= in_.size() || in_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool readLiteral(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A successful enter is paired with a leave once the container closes. Failure paths skip the
  // leave, which does no harm because the whole decode ends there.
  bool enter() { return ++depth_ <= kMaxDepth; }
  void leave() { --depth_; }

  // Gives the value of four hex digits, or -1 if the input ends early or holds another character:
  // "00e9" gives 233. The cursor stays put, so readEscape can look ahead with it.
  int readHex4(std::size_t at) const {
    if (at + 4 > in_.size()) return -1;
    int value = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      int digit = hexValue(in_[k]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  // Reads a quoted string at pos_; `out` (when given) receives it unescaped. Invalid UTF-8 and
  // unpaired surrogate escapes are accepted and become U+FFFD.
  bool readString(std::string* out) {
    // Steps over the opening quote, which the caller must already have seen.
    ++pos_;
    while (pos_ < in_.size()) {
      auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Control characters such as a raw line break must be written as escapes inside a JSON
      // string.
      if (c < 0x20) return false;
      if (c != '\\') {
        std::size_t length = measureUtf8Rune(in_, pos_);
        if (out && length == 0) appendUtf8(*out, 0xFFFD);
        if (out && length != 0) out->append(in_.substr(pos_, length));
        // A byte that is not valid UTF-8 is passed alone, so two bad bytes in a row become two
        // replacement characters.
        pos_ += std::max<std::size_t>(length, 1);
        continue;
      }
      if (!readEscape(out)) return false;
    }
    return false;
  }

  // Expects the cursor on the backslash and leaves it after the escape. The two tables run in
  // parallel: 'n' is at index 5 of the first, and index 5 of the second is the line feed.
  bool readEscape(std::string* out) {
    char kind = pos_ + 1 < in_.size() ? in_[pos_ + 1] : '\0';
    static constexpr std::string_view kSimple = "\"\\/bfnrt";
    static constexpr std::string_view kSimpleValue = "\"\\/\b\f\n\r\t";
    if (std::size_t k = kSimple.find(kind); kind != '\0' && k != std::string_view::npos) {
      if (out) *out += kSimpleValue[k];
      pos_ += 2;
      return true;
    }
    if (kind != 'u') return false;
    int unit = readHex4(pos_ + 2);
    if (unit < 0) return false;
    pos_ += 6;
    char32_t rune = static_cast<char32_t>(unit);
    // Surrogates stand for nothing on their own, so the replacement character is assumed until a
    // matching second half is found.
    if (unit >= 0xD800 && unit < 0xE000) {
      rune = 0xFFFD;
      bool nextIsEscape = pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u';
      int low = nextIsEscape ? readHex4(pos_ + 2) : -1;
      // Only a high surrogate followed by a low one makes a pair; otherwise the next escape
      // is read again on its own.
      if (unit < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
        rune = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
               (static_cast<char32_t>(low) - 0xDC00);
        pos_ += 6;
      }
    }
    if (out) appendUtf8(*out, rune);
    return true;
  }

  // Reads a number at pos_ and gives its literal text.
  bool readNumber(std::string_view& literal) {
    std::size_t start = pos_;
    consume('-');
    // A leading zero must stand alone: of 01 only the 0 is taken, and the container being read
    // then fails on the 1.
    if (!consume('0')) {
      if (!isDigit(peek())) return false;
      while (isDigit(peek())) ++pos_;
    }
    if (consume('.')) {
      if (!isDigit(peek())) return false;
      while (isDigit(peek())) ++pos_;
    }
    if (consume('e') || consume('E')) {
      // Accepts at most one sign, and the digits after it are required.
      if (!consume('+')) consume('-');
      if (!isDigit(peek())) return false;
      while (isDigit(peek())) ++pos_;
    }
    literal = in_.substr(start, pos_ - start);
    return true;
  }

  bool skipScalar() {
    std::string_view ignored;
    switch (peek()) {
      case '"':
        return readString(nullptr);
      case 't':
        return readLiteral("true");
      case 'f':
        return readLiteral("false");
      case 'n':
        return readLiteral("null");
      default:
        // Anything else has to be a number; readNumber also refuses the end of input and stray
        // punctuation.
        return readNumber(ignored);
    }
  }

  bool skipKeyAndColon() {
    skipSpace();
    if (peek() != '"' || !readString(nullptr)) return false;
    skipSpace();
    return consume(':');
  }

  // Checks the syntax of one value of any type and steps over it, without recursion.
  bool skipValue() {
    // Holds the closing brackets still owed, innermost last, in place of a call stack. For
    // {"a":[1]} it grows to "}]"; after the 1, the inner loop takes ] and then }, finds it empty
    // and returns.
    std::string closers;
    for (;;) {
      skipSpace();
      char c = peek();
      if (c == '{' || c == '[') {
        if (!enter()) return false;
        ++pos_;
        char closer = c == '{' ? '}' : ']';
        skipSpace();
        // An empty container is complete at once and falls through to the closing loop. Otherwise
        // the outer loop reads the first element, after the key if this is an object.
        if (!consume(closer)) {
          closers.push_back(closer);
          if (closer == '}' && !skipKeyAndColon()) return false;
          continue;
        }
        leave();
      } else if (!skipScalar()) {
        return false;
      }
      // A value is complete: close the containers it completes until one expects more.
      for (;;) {
        if (closers.empty()) return true;
        skipSpace();
        if (consume(',')) {
          if (closers.back() == '}' && !skipKeyAndColon()) return false;
          // After a comma the outer loop must find another value, which is why [1,] is refused.
          break;
        }
        if (!consume(closers.back())) return false;
        closers.pop_back();
        leave();
      }
    }
  }

  // Elements already in `list` (from an earlier duplicate key) are decoded over, not replaced;
  // the list ends up as long as this array.
  template <typename DecodeElement>
  bool decodeArray(Record& list, const Record& fresh, DecodeElement decodeElement) {
    if (!enter()) return false;
    ++pos_;
    std::size_t count = 0;
    skipSpace();
    if (!consume(']')) {
      for (;;) {
        // A new slot starts as a copy of `fresh`, which is what a null element leaves behind. A
        // slot from an earlier duplicate key keeps its old value instead: ["a","b"] followed by
        // [null,"c"] under the same key gives ["a","c"].
        if (count == list.size()) list.push_back(fresh);
        if (!decodeElement(list[count])) return false;
        ++count;
        skipSpace();
        if (consume(',')) continue;
        if (consume(']')) break;
        return false;
      }
    }
    auto& items = list.get_ref<Record::array_t&>();
    // Drops what an earlier, longer array left beyond this one: three elements decoded over by one
    // end up as one.
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(count), items.end());
    leave();
    return true;
  }

  bool decodeObject(Record& record, const RecordSchema& schema) {
    if (!enter()) return false;
    ++pos_;
    skipSpace();
    if (!consume('}')) {
      for (;;) {
        skipSpace();
        std::string key;
        // A key is required on every pass, so a comma right before the closing brace fails here.
        if (peek() != '"' || !readString(&key)) return false;
        skipSpace();
        if (!consume(':')) return false;
        skipSpace();
        const FieldSpec* field = findField(schema, key);
        // An unknown key still has its value checked, so malformed JSON under it fails the whole
        // decode.
        if (!(field ? decodeField(record, *field) : skipValue())) return false;
        skipSpace();
        if (consume(',')) continue;
        if (consume('}')) break;
        return false;
      }
    }
    leave();
    // Fields were stored in the order the input gave them; this rebuilds the object in schema
    // order. Fields that never appeared stay absent and get no default.
    Record ordered = Record::object();
    for (const auto& f : schema.fields) {
      if (auto it = record.find(f.key); it != record.end()) ordered[f.key] = std::move(*it);
    }
    record = std::move(ordered);
    return true;
  }

  // Keeps an array that is already there, which lets a duplicate key decode over it. The reference
  // holds only while no other key is added to `record`, because an ordered_json object keeps its
  // entries in a vector.
  Record& listSlot(Record& record, const std::string& key) {
    Record& slot = record[key];
    if (!slot.is_array()) slot = Record::array();
    return slot;
  }

  bool decodeField(Record& record, const FieldSpec& field) {
    static const RecordSchema kNoFields;
    char c = peek();
    if (c == 'n') {
      if (!readLiteral("null")) return false;
      // null empties a list but leaves a single value as it was.
      if (field.kind == FieldKind::StringList || field.kind == FieldKind::RecordList) {
        record.erase(field.key);
      }
      return true;
    }
    switch (field.kind) {
      case FieldKind::String:
      case FieldKind::Time: {
        std::size_t start = pos_;
        std::string text;
        if (c != '"' || !readString(&text)) return false;
        // Times are checked as written, so an escaped character makes them invalid.
        if (field.kind == FieldKind::Time &&
            !isRfc3339(in_.substr(start + 1, pos_ - start - 2))) {
          return false;
        }
        record[field.key] = std::move(text);
        return true;
      }
      case FieldKind::Bool:
        if (readLiteral("true")) {
          record[field.key] = true;
        } else if (readLiteral("false")) {
          record[field.key] = false;
        } else {
          return false;
        }
        return true;
      case FieldKind::Int32:
      case FieldKind::Int64:
        return decodeInteger(record, field);
      case FieldKind::Number:
        return decodeNumber(record, field);
      case FieldKind::StringList:
        if (c != '[') return false;
        return decodeArray(listSlot(record, field.key), Record(""), [&](Record& slot) {
          skipSpace();
          if (peek() == 'n') return readLiteral("null");
          std::string text;
          if (peek() != '"' || !readString(&text)) return false;
          slot = std::move(text);
          return true;
        });
      case FieldKind::RecordList:
        if (c != '[') return false;
        return decodeRecordArrayValue(listSlot(record, field.key),
                                      field.element ? *field.element : kNoFields);
    }
    return false;
  }

  // Only an integer literal fits an integer field: 1.0 and 1e2 are refused like 1.5.
  bool decodeInteger(Record& record, const FieldSpec& field) {
    std::string_view literal;
    if (!isDigit(peek()) && peek() != '-') return false;
    if (!readNumber(literal)) return false;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    // from_chars stops at the first character that is not part of an integer, so for 1.0 it ends
    // at the dot, short of the literal's end. A value beyond 64 bits sets the error instead.
    if (error != std::errc() || end != literal.data() + literal.size()) return false;
    // The value is parsed as 64 bits for both kinds, so 2147483648 is read correctly and then
    // refused for an Int32 field.
    if (field.kind == FieldKind::Int32 && (value < std::numeric_limits<std::int32_t>::min() ||
                                           value > std::numeric_limits<std::int32_t>::max())) {
      return false;
    }
    record[field.key] = value;
    return true;
  }

  bool decodeNumber(Record& record, const FieldSpec& field) {
    std::string_view literal;
    if (!isDigit(peek()) && peek() != '-') return false;
    if (!readNumber(literal)) return false;
    const char* end = literal.data() + literal.size();
    std::int64_t whole = 0;
    if (auto [at, error] = std::from_chars(literal.data(), end, whole); error == std::errc() && at == end) {
      record[field.key] = whole;
      return true;
    }
    double value = 0;
    auto [at, error] = std::from_chars(literal.data(), end, value);
    // Out of a double's range: kept as the largest one of its sign, which no field takes.
    if (error == std::errc::result_out_of_range) value = literal[0] == '-' ? -1e308 : 1e308;
    else if (error != std::errc() || at != end) return false;
    record[field.key] = value;
    return true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

std::optional<Record> decodeRecord(std::string_view text, const RecordSchema& schema,
                                   Trailing trailing) {
  RecordDecoder decoder(text);
  // Starting from an empty object is what makes the literal null decode to an empty Record.
  Record record = Record::object();
  if (!decoder.decodeRecordValue(record, schema) || !decoder.finish(trailing)) return std::nullopt;
  return record;
}

std::optional<std::vector<Record>> decodeRecordList(std::string_view text,
                                                    const RecordSchema& schema, Trailing trailing) {
  RecordDecoder decoder(text);
  Record list = Record::array();
  if (!decoder.decodeRecordArrayValue(list, schema) || !decoder.finish(trailing)) {
    return std::nullopt;
  }
  // Moves the elements out of the local Record, which is discarded on return.
  return std::move(list.get_ref<Record::array_t&>());
}

}  // namespace pf
