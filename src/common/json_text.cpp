/*
 * Writes JSON text from nlohmann values and supplies the UTF-8 measuring that the record decoder
 * shares. Both encode functions start appendValue, which recurses through arrays and objects,
 * appends to one output string and hands keys and strings to appendJsonString. The indent argument
 * carries the mode as well as the level, so compact output passes -1 all the way down. A value of
 * a kind that cannot be written throws std::invalid_argument.
 */
#include "common/json_text.h"

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace pf {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendAsciiEscape(std::string& out, unsigned char c) {
  static constexpr std::string_view kRaw = "\"\\\n\r\t\b\f";
  static constexpr std::string_view kLetter = "\"\\nrtbf";
  if (std::size_t k = kRaw.find(static_cast<char>(c)); k != std::string_view::npos) {
    out += '\\';
    out += kLetter[k];
    return;
  }
  out += "\\u00";
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 0xF];
}

// Escaping <, > and & as well means a string holding "</script>" cannot end a script element when
// the JSON is placed in an HTML page.
bool needsAsciiEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

template <typename Int>
void appendInteger(std::string& out, Int value) {
  // The longest 64-bit values, signed or unsigned, take 20 characters, so the conversion always
  // fits.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void appendNewline(std::string& out, int indent) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

// indent < 0 writes compact text; otherwise `indent` is the nesting level of `v`.
template <typename Json>
void appendValue(std::string& out, const Json& v, int indent) {
  using value_t = typename Json::value_t;
  bool pretty = indent >= 0;
  switch (v.type()) {
    case value_t::null:
      out += "null";
      return;
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      appendInteger(out, v.template get<std::int64_t>());
      return;
    case value_t::number_unsigned:
      appendInteger(out, v.template get<std::uint64_t>());
      return;
    case value_t::number_float:
      // Nothing this program writes holds a fraction; a float here is a fault, not data.
      throw std::invalid_argument("unsupported JSON value: float");
    case value_t::string:
      appendJsonString(out, v.template get_ref<const std::string&>());
      return;
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) appendNewline(out, indent + 1);
        appendValue(out, element, pretty ? indent + 1 : -1);
      }
      // An empty array or object stays on one line as [] or {}, even in indented output.
      if (pretty && !first) appendNewline(out, indent);
      out += ']';
      return;
    }
    case value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.cbegin(); it != v.cend(); ++it) {
        if (!first) out += ',';
        first = false;
        if (pretty) appendNewline(out, indent + 1);
        appendJsonString(out, it.key());
        out += pretty ? ": " : ":";
        appendValue(out, it.value(), pretty ? indent + 1 : -1);
      }
      if (pretty && !first) appendNewline(out, indent);
      out += '}';
      return;
    }
    case value_t::binary:
    case value_t::discarded:
      break;
  }
  throw std::invalid_argument("unsupported JSON value: binary or discarded");
}

}  // namespace

// Gives the byte length of the character starting at `i`, or 0 if it is invalid or cut short. `i`
// must lie inside the text, as the first byte is read unchecked.
std::size_t measureUtf8Rune(std::string_view s, std::size_t i) {
  auto byteAt = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto inRange = [&](std::size_t k, unsigned lo, unsigned hi) {
    return k < s.size() && byteAt(k) >= lo && byteAt(k) <= hi;
  };
  unsigned lead = byteAt(i);
  if (lead < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (lead >= 0xC2 && lead <= 0xDF) return inRange(i + 1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would
    // encode a surrogate.
    unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = lead == 0xED ? 0x9F : 0xBF;
    return inRange(i + 1, lo, hi) && inRange(i + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF.
    unsigned lo = lead == 0xF0 ? 0x90 : 0x80;
    unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;
    return inRange(i + 1, lo, hi) && inRange(i + 2, 0x80, 0xBF) && inRange(i + 3, 0x80, 0xBF) ? 4
                                                                                              : 0;
  }
  return 0;
}

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (needsAsciiEscape(c)) {
        appendAsciiEscape(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::size_t length = measureUtf8Rune(text, i);
    if (length == 0) {
      // One replacement is written per bad byte, so a three-byte character cut after two bytes
      // yields two of them.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source, so they never go out raw.
    if (length == 3 && c == 0xE2 && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  out += '"';
}

template <typename Json>
std::string encodeJson(const Json& value) {
  std::string out;
  appendValue(out, value, -1);
  return out;
}

template <typename Json>
std::string encodeJsonIndented(const Json& value) {
  std::string out;
  appendValue(out, value, 0);
  return out;
}

// The template bodies are defined in this source file, so these instantiations are what other
// sources link against; a further JSON type needs its own pair here.
template std::string encodeJson(const nlohmann::json&);
template std::string encodeJson(const nlohmann::ordered_json&);
template std::string encodeJsonIndented(const nlohmann::json&);
template std::string encodeJsonIndented(const nlohmann::ordered_json&);

}  // namespace pf
