#include "forward/client_cap.h"

namespace pf {

ClientHold& ClientHold::operator=(ClientHold&& other) noexcept {
  if (this != &other) {
    release();
    cap_ = std::move(other.cap_);
    key_ = other.key_;
  }
  return *this;
}

void ClientHold::release() {
  if (!cap_) return;
  cap_->counts_.give(key_);
  cap_.reset();
}

ClientCap::Admission ClientCap::admit(const ClientKey& key) {
  Admission admission;
  const std::int32_t cap = limit();
  if (cap <= 0) return admission;
  if (!counts_.tryTake(key, cap)) {
    admission.refused = true;
    return admission;
  }
  admission.hold = ClientHold(shared_from_this(), key);
  return admission;
}

}  // namespace pf
