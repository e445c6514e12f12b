#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "forward/client_counts.h"
#include "forward/refusal_summary.h"

namespace pf {

class ClientCap;

// One client's place under a per-client cap; given back once, by release() or at the end of
// whatever holds it. An empty hold (no cap when the client came) gives nothing back.
class ClientHold {
 public:
  ClientHold() = default;
  ClientHold(std::shared_ptr<ClientCap> cap, const ClientKey& key) : cap_(std::move(cap)), key_(key) {}
  ClientHold(ClientHold&& other) noexcept : cap_(std::move(other.cap_)), key_(other.key_) {}
  ClientHold& operator=(ClientHold&& other) noexcept;
  ClientHold(const ClientHold&) = delete;
  ClientHold& operator=(const ClientHold&) = delete;
  ~ClientHold() { release(); }

  void release();
  bool held() const { return cap_ != nullptr; }

 private:
  std::shared_ptr<ClientCap> cap_;
  ClientKey key_{};
};

// A task's cap on the TCP connections plus UDP sessions of one client address. The task owns
// it for its whole life and each run shares it, so an edit changes the cap of the running task
// at once. Places are counted only while a cap is set: a client that came without one holds
// none, and one that took a place gives it back even after the cap was lifted.
class ClientCap : public std::enable_shared_from_this<ClientCap> {
 public:
  // 0: no cap.
  std::int32_t limit() const { return limit_.load(std::memory_order_relaxed); }
  void setLimit(std::int32_t limit) { limit_.store(limit > 0 ? limit : 0, std::memory_order_relaxed); }

  struct Admission {
    bool refused = false;
    ClientHold hold;  // empty when no cap is set
  };
  // For a new client: nothing to do without a cap; a place when its address has room; refused
  // otherwise.
  Admission admit(const ClientKey& key);

  const ClientCounts& counts() const { return counts_; }
  RefusalSummary& refusals() { return refusals_; }

 private:
  friend class ClientHold;
  std::atomic<std::int32_t> limit_{0};
  ClientCounts counts_;
  RefusalSummary refusals_;
};

}  // namespace pf
