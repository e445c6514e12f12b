/*
 * Converts API tokens to and from the JSON list in the task file. Reading checks each entry in
 * full and takes or drops it whole, so one bad entry does not cost the others. Dropped positions
 * and a value that is no list are reported in the result, leaving the caller to decide what to do.
 */
#include "tasks/saved_api_tokens.h"

#include <algorithm>
#include <optional>

#include "common/time_text.h"

namespace pf {
namespace {

std::optional<std::string> textAt(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Uppercase is refused, so a digest has one spelling and repeats can compare the plain texts.
bool isDigestText(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<ApiTokens::Stored> decodeEntry(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto id = textAt(entry, "id");
  auto name = textAt(entry, "name");
  auto digest = textAt(entry, "digest");
  auto created = textAt(entry, "created");
  // Each optional is tested before it is read, so the order within a pair matters; nameRefusal
  // gives a value when the name is not allowed.
  if (!id || id->empty() || !name || ApiTokens::nameRefusal(*name) || !digest || !isDigestText(*digest) ||
      !created) {
    return std::nullopt;
  }
  auto createdAt = parseRfc3339(*created);
  if (!createdAt) return std::nullopt;
  // A missing, null or zero-time lastUsed means never used; anything else that does not parse
  // drops the whole entry.
  std::optional<SysTime> lastUsed;
  if (auto it = entry.find("lastUsed"); it != entry.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    const std::string text = it->get<std::string>();
    if (text != kZeroTimeText) {
      lastUsed = parseRfc3339(text);
      if (!lastUsed) return std::nullopt;
    }
  }
  return ApiTokens::Stored{*id, *name, *digest, *createdAt, lastUsed};
}

bool repeats(const std::vector<ApiTokens::Stored>& taken, const ApiTokens::Stored& token) {
  return std::any_of(taken.begin(), taken.end(), [&](const ApiTokens::Stored& t) {
    return t.id == token.id || t.name == token.name || t.digest == token.digest;
  });
}

}  // namespace

nlohmann::ordered_json encodeApiTokens(const std::vector<ApiTokens::Stored>& tokens) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ApiTokens::Stored& token : tokens) {
    nlohmann::ordered_json entry;
    entry["id"] = token.id;
    entry["name"] = token.name;
    entry["digest"] = token.digest;
    entry["created"] = formatRfc3339Utc(token.created);
    entry["lastUsed"] = token.lastUsed ? formatRfc3339Utc(*token.lastUsed) : std::string(kZeroTimeText);
    list.push_back(std::move(entry));
  }
  return list;
}

DecodedApiTokens decodeApiTokens(const nlohmann::json& value) {
  DecodedApiTokens decoded;
  // Null counts as an empty list, not as malformed.
  if (value.is_null()) return decoded;
  if (!value.is_array()) {
    decoded.malformed = true;
    return decoded;
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto token = decodeEntry(value[i]);
    // The first of two clashing entries wins. Only kept tokens are compared, so an entry may reuse
    // the id of one that was dropped.
    if (!token || repeats(decoded.tokens, *token)) {
      decoded.dropped.push_back(i + 1);
      continue;
    }
    decoded.tokens.push_back(std::move(*token));
  }
  return decoded;
}

}  // namespace pf
