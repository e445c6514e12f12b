#pragma once
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace pf {

// JSON text as the panel's clients and the task file expect it: strings escaped with the
// HTML-safe rules (<, >, & as \u003c, \u003e, \u0026), integers in full.
// Keys come out in the object's own order: byte order for nlohmann::json, insertion order for
// nlohmann::ordered_json. Both throw std::invalid_argument for floats and binary values.
// Instantiated for nlohmann::json and nlohmann::ordered_json.
template <typename Json>
std::string encodeJson(const Json& value);

// Two spaces per level, one member or element per line, "key": value, empty containers inline,
// no line break after the last closing bracket.
template <typename Json>
std::string encodeJsonIndented(const Json& value);

// Appends `text` as a quoted JSON string; each invalid UTF-8 byte becomes \ufffd.
void appendJsonString(std::string& out, std::string_view text);

// Byte length of the well-formed UTF-8 sequence starting at text[i], or 0 when there is none
// (overlong forms, surrogates, code points above U+10FFFF and cut-off sequences included).
std::size_t measureUtf8Rune(std::string_view text, std::size_t i);

extern template std::string encodeJson(const nlohmann::json&);
extern template std::string encodeJson(const nlohmann::ordered_json&);
extern template std::string encodeJsonIndented(const nlohmann::json&);
extern template std::string encodeJsonIndented(const nlohmann::ordered_json&);

}  // namespace pf
