#pragma once
#include <cstddef>
#include <nlohmann/json.hpp>
#include <vector>

#include "tasks/api_tokens.h"

namespace pf {

// The API tokens as the task file holds them under "apiTokens": one object per token with
// "id", "name", "digest", "created" and "lastUsed" (the never-set time when never used).
nlohmann::ordered_json encodeApiTokens(const std::vector<ApiTokens::Stored>& tokens);

// What a stored "apiTokens" value gives: the entries that hold a whole token, and the
// positions (from 1) of those that do not, or a repeat of an id, name or digest seen before.
struct DecodedApiTokens {
  std::vector<ApiTokens::Stored> tokens;
  std::vector<std::size_t> dropped;
  // The value is no list at all; nothing is taken from it.
  bool malformed = false;
};
DecodedApiTokens decodeApiTokens(const nlohmann::json& value);

}  // namespace pf
