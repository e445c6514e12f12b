#pragma once
#include <condition_variable>
#include <mutex>

#include "common/time_text.h"

namespace pf {

// The password derivations allowed in flight in the whole process. One costs tens of
// milliseconds and tens of MiB; without a bound, many addresses guessing at once (each within
// its throttle) would take every core and much memory. A check waits a short while for a slot,
// then is refused.
class PasswordCheckSlots {
 public:
  struct Limits {
    int slots = 2;
    Duration wait = std::chrono::seconds(1);
  };
  explicit PasswordCheckSlots(Limits limits);
  PasswordCheckSlots() : PasswordCheckSlots(Limits{}) {}

  // A held slot; it is given back when this goes.
  class Slot {
   public:
    explicit Slot(PasswordCheckSlots* owner) : owner_(owner) {}
    Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->release();
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    PasswordCheckSlots* owner_;
  };

  // A slot, waiting at most the limit's wait; an empty one when none came free.
  Slot acquire();

  // The most slots held at once since the last resetPeak: what the bound promises to keep.
  int peak() const;
  void resetPeak();

 private:
  void release();

  const Limits limits_;
  mutable std::mutex slotsMu_;
  std::condition_variable freed_;
  int held_ = 0;
  int peak_ = 0;
};

// The slots every password check of the panel goes through.
PasswordCheckSlots& passwordChecks();

}  // namespace pf
