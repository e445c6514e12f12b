#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/time_text.h"

namespace pf {

// The panel's login sessions: each id with the time it expires. Safe from any thread.
class SessionStore {
 public:
  // Interest in the end of one session, registered by `watchEnd`; it lapses when this goes.
  class EndWatch {
   public:
    EndWatch() = default;
    EndWatch(EndWatch&& other) noexcept;
    EndWatch& operator=(EndWatch&& other) noexcept;
    EndWatch(const EndWatch&) = delete;
    EndWatch& operator=(const EndWatch&) = delete;
    ~EndWatch();

   private:
    friend class SessionStore;
    EndWatch(SessionStore* store, std::uint64_t token) : store_(store), token_(token) {}
    SessionStore* store_ = nullptr;
    std::uint64_t token_ = 0;
  };

  // Whether `id` names a session that has not expired at `now`.
  bool live(const std::string& id, SysTime now) const;
  // Adds `id` until `expiry`; sessions already expired at `now` go at the same time.
  void add(const std::string& id, SysTime expiry, SysTime now);
  void remove(const std::string& id);
  // Ends every session but `keep` (all of them when it is empty).
  void keepOnly(const std::optional<std::string>& keep);

  // Calls `onEnd` once when `id` is taken out of the store (`remove`, `keepOnly`, or `add` clearing
  // it out after its expiry). It runs on the thread that ended the session, outside the store's
  // lock, so it must only pass the news on. Expiry alone calls nothing: the holder asks `live`.
  [[nodiscard]] EndWatch watchEnd(const std::string& id, std::function<void()> onEnd);

  std::size_t size() const;
  std::optional<SysTime> expiryOf(const std::string& id) const;

 private:
  struct Watcher {
    std::string id;
    std::function<void()> onEnd;
  };
  void unwatch(std::uint64_t token);
  // Takes out the watchers of the sessions `ended` names; the caller holds the lock.
  std::vector<std::function<void()>> takeWatchers(const std::function<bool(const std::string&)>& ended);

  mutable std::shared_mutex sessionMu_;
  std::unordered_map<std::string, SysTime> sessions_;
  std::unordered_map<std::uint64_t, Watcher> watchers_;
  std::uint64_t nextToken_ = 1;
};

}  // namespace pf
