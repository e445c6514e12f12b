#include "tasks/session_store.h"

#include <mutex>

namespace pf {

bool SessionStore::live(const std::string& id, SysTime now) const {
  std::shared_lock lock(sessionMu_);
  auto it = sessions_.find(id);
  return it != sessions_.end() && now <= it->second;
}

void SessionStore::add(const std::string& id, SysTime expiry, SysTime now) {
  std::unique_lock lock(sessionMu_);
  std::erase_if(sessions_, [now](const auto& entry) { return now > entry.second; });
  sessions_[id] = expiry;
}

void SessionStore::remove(const std::string& id) {
  std::unique_lock lock(sessionMu_);
  sessions_.erase(id);
}

void SessionStore::keepOnly(const std::optional<std::string>& keep) {
  std::unique_lock lock(sessionMu_);
  std::erase_if(sessions_, [&keep](const auto& entry) { return entry.first != keep; });
}

std::size_t SessionStore::size() const {
  std::shared_lock lock(sessionMu_);
  return sessions_.size();
}

std::optional<SysTime> SessionStore::expiryOf(const std::string& id) const {
  std::shared_lock lock(sessionMu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

}  // namespace pf
