#pragma once
#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/time_text.h"

namespace pf {

// The panel's login sessions: each id with the time it expires. Safe from any thread.
class SessionStore {
 public:
  // Whether `id` names a session that has not expired at `now`.
  bool live(const std::string& id, SysTime now) const;
  // Adds `id` until `expiry`; sessions already expired at `now` go at the same time.
  void add(const std::string& id, SysTime expiry, SysTime now);
  void remove(const std::string& id);
  // Ends every session but `keep` (all of them when it is empty).
  void keepOnly(const std::optional<std::string>& keep);

  std::size_t size() const;
  std::optional<SysTime> expiryOf(const std::string& id) const;

 private:
  mutable std::shared_mutex sessionMu_;
  std::unordered_map<std::string, SysTime> sessions_;
};

}  // namespace pf
