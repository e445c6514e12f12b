/*
 * Holds sessions by id and calls back those who watch for one to end. Each call that ends sessions
 * works in two steps: under the exclusive lock it erases entries and moves the matching callbacks
 * out, then it runs them unlocked. That order lets a callback destroy its EndWatch, which takes
 * sessionMu_ again. The store must outlive its watches, which hold a plain pointer to it.
 */
#include "tasks/session_store.h"

#include <mutex>
#include <unordered_set>
#include <utility>

namespace pf {

// Nulling the source's pointer leaves one owner of the token, so the moved-from watch unregisters
// nothing.
SessionStore::EndWatch::EndWatch(EndWatch&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)), token_(other.token_) {}

SessionStore::EndWatch& SessionStore::EndWatch::operator=(EndWatch&& other) noexcept {
  if (this != &other) {
    if (store_) store_->unwatch(token_);
    store_ = std::exchange(other.store_, nullptr);
    token_ = other.token_;
  }
  return *this;
}

SessionStore::EndWatch::~EndWatch() {
  if (store_) store_->unwatch(token_);
}

bool SessionStore::live(const std::string& id, SysTime now) const {
  std::shared_lock lock(sessionMu_);
  auto it = sessions_.find(id);
  // The expiry moment itself still counts: with expiry 100, now 100 is live and 101 is not. add
  // purges by the same comparison.
  return it != sessions_.end() && now <= it->second;
}

void SessionStore::add(const std::string& id, SysTime expiry, SysTime now) {
  std::vector<std::function<void()>> ended;
  {
    std::unique_lock lock(sessionMu_);
    std::unordered_set<std::string> expired;
    std::erase_if(sessions_, [now, &expired](const auto& entry) {
      if (now <= entry.second) return false;
      expired.insert(entry.first);
      return true;
    });
    // Inserted after the purge, so this call cannot sweep the new entry. If id itself had expired,
    // its old watchers are still called although it is back in the store.
    sessions_[id] = expiry;
    if (!expired.empty()) {
      ended = takeWatchers([&expired](const std::string& watched) { return expired.contains(watched); });
    }
  }
  for (auto& onEnd : ended) onEnd();
}

void SessionStore::remove(const std::string& id) {
  std::vector<std::function<void()>> ended;
  {
    std::unique_lock lock(sessionMu_);
    sessions_.erase(id);
    ended = takeWatchers([&id](const std::string& watched) { return watched == id; });
  }
  for (auto& onEnd : ended) onEnd();
}

void SessionStore::keepOnly(const std::optional<std::string>& keep) {
  std::vector<std::function<void()>> ended;
  {
    std::unique_lock lock(sessionMu_);
    // An empty keep differs from every string, so everything goes.
    std::erase_if(sessions_, [&keep](const auto& entry) { return entry.first != keep; });
    ended = takeWatchers([&keep](const std::string& watched) { return watched != keep; });
  }
  for (auto& onEnd : ended) onEnd();
}

SessionStore::EndWatch SessionStore::watchEnd(const std::string& id, std::function<void()> onEnd) {
  std::unique_lock lock(sessionMu_);
  std::uint64_t token = nextToken_++;
  watchers_.emplace(token, Watcher{id, std::move(onEnd)});
  return EndWatch(this, token);
}

void SessionStore::unwatch(std::uint64_t token) {
  std::unique_lock lock(sessionMu_);
  watchers_.erase(token);
}

std::vector<std::function<void()>> SessionStore::takeWatchers(
    const std::function<bool(const std::string&)>& ended) {
  std::vector<std::function<void()>> taken;
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    if (ended(it->second.id)) {
      // Erasing along with the move makes each callback run at most once; the later unwatch of its
      // token finds nothing to erase.
      taken.push_back(std::move(it->second.onEnd));
      it = watchers_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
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
