#pragma once
// How many relays and sessions of a run each of its targets holds now, for least connections.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace pf {

class TargetLoads;

// One relay's or session's share of its target's count: taken when it is bound to the target,
// given back once, by release() or when it goes, whichever comes first.
class TargetLoad {
 public:
  TargetLoad() = default;
  TargetLoad(std::shared_ptr<TargetLoads> loads, std::size_t index);
  TargetLoad(TargetLoad&& other) noexcept;
  TargetLoad& operator=(TargetLoad&& other) noexcept;
  TargetLoad(const TargetLoad&) = delete;
  TargetLoad& operator=(const TargetLoad&) = delete;
  ~TargetLoad() { release(); }

  void release();
  bool held() const { return loads_ != nullptr; }

 private:
  std::shared_ptr<TargetLoads> loads_;
  std::size_t index_ = 0;
};

// The counts of one run's targets, by their place in its target list.
class TargetLoads : public std::enable_shared_from_this<TargetLoads> {
 public:
  explicit TargetLoads(std::size_t count);

  std::size_t count() const { return count_; }
  std::int32_t openAt(std::size_t index) const;
  // Counts one more on `index`; out of range, nothing.
  TargetLoad take(std::size_t index);

 private:
  friend class TargetLoad;
  void giveBack(std::size_t index);

  std::size_t count_;
  std::unique_ptr<std::atomic<std::int32_t>[]> open_;
};

}  // namespace pf
