#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace pf {

// The descriptors the running tasks' listeners may hold together, out of the open-file limit:
// a start takes its share before it opens anything, so that a start past the budget is refused
// whole instead of failing half-way with one side open. What is left carries the relays, the
// panel and the saves.
class ListenerBudget {
 public:
  // nullopt: no limit (no open-file limit, or a system without one).
  explicit ListenerBudget(std::optional<std::uint64_t> capacity) : capacity_(capacity) {}

  // A share of `count` descriptors, given back when the last copy of it goes; null when the
  // budget cannot spare them.
  using Share = std::shared_ptr<void>;
  Share take(std::uint64_t count);

  std::optional<std::uint64_t> capacity() const { return capacity_; }
  std::uint64_t held() const { return held_->load(); }

 private:
  const std::optional<std::uint64_t> capacity_;
  // Shared with the shares, so that one outliving the budget still gives back safely.
  const std::shared_ptr<std::atomic<std::uint64_t>> held_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace pf
