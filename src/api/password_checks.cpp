/*
 * Bounds concurrent holders with a count under a mutex: acquire raises it, and the destructor of
 * the returned Slot lowers it through release.
 */
#include "api/password_checks.h"

#include <algorithm>

namespace pf {

PasswordCheckSlots::PasswordCheckSlots(Limits limits) : limits_(limits) {}

PasswordCheckSlots::Slot PasswordCheckSlots::acquire() {
  std::unique_lock lock(slotsMu_);
  // The predicate is tested before any wait and again at the timeout, so a free slot is taken at
  // once.
  if (!freed_.wait_for(lock, limits_.wait, [this] { return held_ < limits_.slots; })) return Slot(nullptr);
  ++held_;
  peak_ = std::max(peak_, held_);
  return Slot(this);
}

void PasswordCheckSlots::release() {
  {
    std::lock_guard lock(slotsMu_);
    --held_;
  }
  freed_.notify_one();
}

int PasswordCheckSlots::peak() const {
  std::lock_guard lock(slotsMu_);
  return peak_;
}

void PasswordCheckSlots::resetPeak() {
  std::lock_guard lock(slotsMu_);
  // Slots still held count towards the new peak.
  peak_ = held_;
}

PasswordCheckSlots& passwordChecks() {
  static PasswordCheckSlots slots;
  return slots;
}

}  // namespace pf
