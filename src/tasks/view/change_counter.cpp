/*
 * Hands out increasing change numbers from one atomic counter, without a lock.
 */
#include "tasks/view/change_counter.h"

#include <atomic>

namespace pf {

namespace {

std::atomic<std::uint64_t> changeCount{0};

}  // namespace

// fetch_add returns the old value, so the first number is 1.
std::uint64_t nextChange() { return changeCount.fetch_add(1, std::memory_order_acq_rel) + 1; }

std::uint64_t lastChange() { return changeCount.load(std::memory_order_acquire); }

}  // namespace pf
