#pragma once
#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/time_text.h"

namespace pf {

// The API tokens scripts send instead of a session: each kept as the SHA-256 digest of its
// secret, never the secret itself. Safe from any thread.
class ApiTokens {
 public:
  static constexpr std::size_t kMaxTokens = 100;
  static constexpr std::size_t kMaxNameLength = 64;  // characters, not bytes
  // Written in front of every secret, so that a leaked one is recognisable for what it is.
  static constexpr std::string_view kPrefix = "pfw_";

  // One token as the panel lists it: no secret, no digest.
  struct Listed {
    std::string id;
    std::string name;
    SysTime created;
    std::optional<SysTime> lastUsed;
  };
  // One token as the task file keeps it.
  struct Stored {
    std::string id;
    std::string name;
    std::string digest;
    SysTime created;
    std::optional<SysTime> lastUsed;
  };
  // A new token: its secret is in this answer and nowhere else.
  struct Created {
    std::optional<std::string> refusal;
    Listed token;
    std::string secret;
  };
  // The token a request presented, when it is one of ours.
  struct Accepted {
    std::string id;
    std::string name;
    // The use changed the last-used time and no use has had it saved for a minute.
    bool saveDue = false;
  };

  // Why a token could not be called `name`: empty, too long or holding a control character.
  static std::optional<std::string> nameRefusal(std::string_view name);

  // Makes a token named `name` (trimmed). Refused, with the panel's message, when the name is
  // empty, too long, holds a control character or is taken, when the store is full, or when
  // the random source fails.
  Created create(std::string_view name, SysTime now);
  // Removes the token; its name, or nullopt when there is no such token.
  std::optional<std::string> revoke(const std::string& id);
  // Looks the secret up among all tokens in constant time, and marks the one found as used.
  std::optional<Accepted> authenticate(std::string_view secret, SysTime now);
  // Whether `id` still names a token.
  bool holds(const std::string& id) const;
  // Oldest first.
  std::vector<Listed> list() const;

  std::vector<Stored> snapshotStored() const;
  // Replaces every token (the task file's load); the entries are taken as given.
  void restore(std::vector<Stored> tokens);

 private:
  mutable std::shared_mutex tokensMu_;
  std::vector<Stored> tokens_;
  std::optional<SysTime> lastUseSave_;
};

// The digest a token is stored under.
std::string apiTokenDigest(std::string_view secret);

}  // namespace pf
