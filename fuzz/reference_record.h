#pragma once
// A second, plain reading of what decodeRecord promises, built on nlohmann's own parser: for a
// text that both can read the same way (no escapes, valid UTF-8, no key given twice) the two
// must accept the same texts and give the same records.
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.h"

namespace pf::fuzz {

// Keys compared without regard to case: ASCII letters upper-cased, and the four non-ASCII
// letters whose upper-of-lower form is an ASCII letter (İ ı → I, ſ → S, Kelvin sign → K).
inline std::string foldedKey(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    static constexpr std::pair<std::string_view, char> kSpecial[] = {
        {"\u0130", 'I'}, {"\u0131", 'I'}, {"\u017F", 'S'}, {"\u212A", 'K'}};
    bool special = false;
    for (const auto& [utf8, ascii] : kSpecial) {
      if (key.substr(i).starts_with(utf8)) {
        out += ascii;
        i += utf8.size() - 1;
        special = true;
        break;
      }
    }
    if (special) continue;
    char c = key[i];
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

// 2006-01-02T15:04:05 with a real calendar day, then an optional '.' and at least one digit,
// then Z or ±hh:mm with hh below 24 and mm below 60.
inline bool isReferenceTime(std::string_view s) {
  auto digits = [&](std::size_t at, std::size_t n, int& value) {
    if (at + n > s.size()) return false;
    value = 0;
    for (std::size_t k = at; k < at + n; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      value = value * 10 + (s[k] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  if (!digits(0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || s[10] != 'T' || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) ||
      s[16] != ':' || !digits(17, 2, sec)) {
    return false;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || sec > 59) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return false;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return false;
  }
  std::string_view zone = s.substr(pos);
  if (zone == "Z") return true;
  int zh, zm;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' && digits(pos + 1, 2, zh) &&
         digits(pos + 4, 2, zm) && zh <= 23 && zm <= 59;
}

// Parses `text` with nlohmann; nullopt when it is no JSON (`refused` set) or when it cannot be
// compared (a number past double's range, a key twice in one object once folded).
struct StrictParse {
  std::optional<nlohmann::ordered_json> value;
  bool refused = false;
};

inline StrictParse parseStrict(const std::string& text) {
  StrictParse out;
  std::vector<std::set<std::string>> keysPerObject;
  bool duplicate = false;
  auto callback = [&](int, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json& parsed) {
    using Event = nlohmann::ordered_json::parse_event_t;
    if (event == Event::object_start) keysPerObject.emplace_back();
    if (event == Event::object_end && !keysPerObject.empty()) keysPerObject.pop_back();
    if (event == Event::key && !keysPerObject.empty() &&
        !keysPerObject.back().insert(foldedKey(parsed.get<std::string>())).second) {
      duplicate = true;
    }
    return true;
  };
  try {
    auto value = nlohmann::ordered_json::parse(text, callback);
    if (!duplicate) out.value = std::move(value);
  } catch (const nlohmann::json::exception& e) {
    out.refused = std::string_view(e.what()).find("number overflow") == std::string_view::npos;
  }
  return out;
}

inline std::optional<Record> referenceDecode(const nlohmann::ordered_json& value, const RecordSchema& schema) {
  if (value.is_null()) return Record::object();
  if (!value.is_object()) return std::nullopt;
  Record record = Record::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const FieldSpec* field = nullptr;
    for (const auto& f : schema.fields) {
      if (foldedKey(f.key) == foldedKey(it.key())) field = &f;
    }
    if (!field) continue;
    const auto& v = it.value();
    if (v.is_null()) continue;
    switch (field->kind) {
      case FieldKind::String:
        if (!v.is_string()) return std::nullopt;
        record[field->key] = v.get<std::string>();
        break;
      case FieldKind::Time:
        if (!v.is_string() || !isReferenceTime(v.get<std::string>())) return std::nullopt;
        record[field->key] = v.get<std::string>();
        break;
      case FieldKind::Bool:
        if (!v.is_boolean()) return std::nullopt;
        record[field->key] = v.get<bool>();
        break;
      case FieldKind::Int32:
      case FieldKind::Int64: {
        if (!v.is_number_integer()) return std::nullopt;
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
          return std::nullopt;
        }
        std::int64_t n = v.get<std::int64_t>();
        if (field->kind == FieldKind::Int32 &&
            (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())) {
          return std::nullopt;
        }
        record[field->key] = n;
        break;
      }
      case FieldKind::StringList: {
        if (!v.is_array()) return std::nullopt;
        Record list = Record::array();
        for (const auto& e : v) {
          if (!e.is_null() && !e.is_string()) return std::nullopt;
          list.push_back(e.is_null() ? std::string() : e.get<std::string>());
        }
        record[field->key] = std::move(list);
        break;
      }
      case FieldKind::RecordList: {
        if (!v.is_array()) return std::nullopt;
        static const RecordSchema kNoFields;
        Record list = Record::array();
        for (const auto& e : v) {
          auto element = referenceDecode(e, field->element ? *field->element : kNoFields);
          if (!element) return std::nullopt;
          list.push_back(std::move(*element));
        }
        record[field->key] = std::move(list);
        break;
      }
    }
  }
  Record ordered = Record::object();
  for (const auto& f : schema.fields) {
    if (auto it = record.find(f.key); it != record.end()) ordered[f.key] = *it;
  }
  return ordered;
}

}  // namespace pf::fuzz
