#pragma once
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace pf {

// A value that many threads read and a few replace now and then, under a lock of its own.
template <typename T>
class Guarded {
 public:
  explicit Guarded(T value = {}) : value_(std::move(value)) {}

  T copy() const {
    std::shared_lock lock(valueMu_);
    return value_;
  }
  void replace(T value) {
    std::unique_lock lock(valueMu_);
    value_ = std::move(value);
  }
  // Replaces the value only while it still equals `expected`; whether it did.
  bool replaceIf(const T& expected, T value) {
    std::unique_lock lock(valueMu_);
    if (!(value_ == expected)) return false;
    value_ = std::move(value);
    return true;
  }

 private:
  T value_;
  mutable std::shared_mutex valueMu_;
};

}  // namespace pf
