#include "forward/upstream/target_loads.h"

#include <utility>

namespace pf {

TargetLoad::TargetLoad(std::shared_ptr<TargetLoads> loads, std::size_t index)
    : loads_(std::move(loads)), index_(index) {}

TargetLoad::TargetLoad(TargetLoad&& other) noexcept
    : loads_(std::move(other.loads_)), index_(other.index_) {}

TargetLoad& TargetLoad::operator=(TargetLoad&& other) noexcept {
  if (this != &other) {
    release();
    loads_ = std::move(other.loads_);
    index_ = other.index_;
  }
  return *this;
}

void TargetLoad::release() {
  if (auto loads = std::move(loads_)) loads->giveBack(index_);
}

TargetLoads::TargetLoads(std::size_t count) : count_(count), open_(new std::atomic<std::int32_t>[count]) {
  for (std::size_t i = 0; i < count; ++i) open_[i].store(0, std::memory_order_relaxed);
}

std::int32_t TargetLoads::openAt(std::size_t index) const {
  return index < count_ ? open_[index].load(std::memory_order_relaxed) : 0;
}

TargetLoad TargetLoads::take(std::size_t index) {
  if (index >= count_) return {};
  open_[index].fetch_add(1, std::memory_order_relaxed);
  return TargetLoad(shared_from_this(), index);
}

void TargetLoads::giveBack(std::size_t index) { open_[index].fetch_sub(1, std::memory_order_relaxed); }

}  // namespace pf
