#include "tasks/api_tokens.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "common/crypto.h"
#include "common/json_text.h"
#include "common/text.h"

namespace pf {
namespace {

// Last-used times alone may have the task file written at most this often.
constexpr auto kUseSavePeriod = std::chrono::minutes(1);

std::size_t countCharacters(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) i += std::max<std::size_t>(measureUtf8Rune(text, i), 1);
  return count;
}

bool holdsControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

ApiTokens::Listed listedOf(const ApiTokens::Stored& token) {
  return {token.id, token.name, token.created, token.lastUsed};
}

}  // namespace

std::string apiTokenDigest(std::string_view secret) { return sha256Hex(secret); }

std::optional<std::string> ApiTokens::nameRefusal(std::string_view name) {
  if (name.empty()) return "令牌名称不能为空";
  if (countCharacters(name) > kMaxNameLength) return fmt::format("令牌名称不能超过{}个字符", kMaxNameLength);
  // A line break in a name would let it forge lines of the activity log.
  if (holdsControlCharacter(name)) return "令牌名称不能包含控制字符";
  return std::nullopt;
}

ApiTokens::Created ApiTokens::create(std::string_view rawName, SysTime now) {
  const std::string name(trimSpace(rawName));
  if (auto refusal = nameRefusal(name)) return {std::move(refusal), {}, {}};
  // Made before the lock: the random source may block for a moment.
  auto id = randomHex(8);
  auto random = randomHex(32);
  if (!id || !random) return {"无法生成令牌: 系统随机数源不可用", {}, {}};
  std::string secret = std::string(kPrefix) + *random;
  std::string digest = apiTokenDigest(secret);
  if (digest.empty()) return {"无法生成令牌: 摘要计算失败", {}, {}};

  std::unique_lock lock(tokensMu_);
  if (tokens_.size() >= kMaxTokens) {
    return {fmt::format("令牌数量已达上限（{}个），请先撤销不再使用的令牌", kMaxTokens), {}, {}};
  }
  for (const Stored& token : tokens_) {
    if (token.name == name) return {"令牌名称已存在", {}, {}};
    // Sixty-four random bits meeting again would be a broken random source, not bad luck.
    if (token.id == *id) return {"无法生成令牌: 系统随机数源不可用", {}, {}};
  }
  tokens_.push_back(Stored{*id, name, std::move(digest), now, std::nullopt});
  return {std::nullopt, listedOf(tokens_.back()), std::move(secret)};
}

std::optional<std::string> ApiTokens::revoke(const std::string& id) {
  std::unique_lock lock(tokensMu_);
  auto it = std::find_if(tokens_.begin(), tokens_.end(), [&](const Stored& t) { return t.id == id; });
  if (it == tokens_.end()) return std::nullopt;
  std::string name = std::move(it->name);
  tokens_.erase(it);
  return name;
}

std::optional<ApiTokens::Accepted> ApiTokens::authenticate(std::string_view secret, SysTime now) {
  const std::string digest = apiTokenDigest(secret);
  if (digest.empty()) return std::nullopt;
  std::unique_lock lock(tokensMu_);
  // Every stored digest is compared, found or not, so the time taken tells nothing of which
  // token, if any, came close.
  Stored* found = nullptr;
  for (Stored& token : tokens_) {
    const bool same = constantTimeEqual(token.digest, digest);
    if (same && !found) found = &token;
  }
  if (!found) return std::nullopt;
  found->lastUsed = now;
  Accepted accepted{found->id, found->name, false};
  // A clock set back must not hold the save off by the size of the step.
  if (!lastUseSave_ || now < *lastUseSave_ || now - *lastUseSave_ >= kUseSavePeriod) {
    lastUseSave_ = now;
    accepted.saveDue = true;
  }
  return accepted;
}

bool ApiTokens::holds(const std::string& id) const {
  std::shared_lock lock(tokensMu_);
  return std::any_of(tokens_.begin(), tokens_.end(), [&](const Stored& t) { return t.id == id; });
}

std::vector<ApiTokens::Listed> ApiTokens::list() const {
  std::vector<Listed> listed;
  {
    std::shared_lock lock(tokensMu_);
    listed.reserve(tokens_.size());
    for (const Stored& token : tokens_) listed.push_back(listedOf(token));
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Listed& a, const Listed& b) { return a.created < b.created; });
  return listed;
}

std::vector<ApiTokens::Stored> ApiTokens::snapshotStored() const {
  std::shared_lock lock(tokensMu_);
  return tokens_;
}

void ApiTokens::restore(std::vector<Stored> tokens) {
  std::unique_lock lock(tokensMu_);
  tokens_ = std::move(tokens);
}

}  // namespace pf
