/*
 * Weighs loops by registered sockets plus clients in transit, which pick() adds and arrived() must
 * take off once per hand-over.
 */
#include "forward/tcp/loop_choice.h"

namespace pf {

LoopChoice::LoopChoice(Workers& workers)
    : workers_(workers), incoming_(std::make_unique<std::atomic<std::size_t>[]>(workers.size())) {}

// A client on its way stands for the two sockets its relay will hold there.
std::size_t LoopChoice::load(std::size_t index) const {
  return workers_.loopAt(index).registered() + 2 * incoming_[index].load(std::memory_order_relaxed);
}

std::size_t LoopChoice::pick(std::size_t accepting) {
  const std::size_t mine = load(accepting);
  std::size_t best = accepting;
  std::size_t bestLoad = mine;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    const std::size_t other = load(i);
    if (other < bestLoad) {
      best = i;
      bestLoad = other;
    }
  }
  // With the least load at 10, a load of 26 keeps the client and 27 hands it over.
  if (best == accepting || mine <= bestLoad + kSlack) return accepting;
  // Counted before the hand-over runs, so later picks in a burst see the added load.
  incoming_[best].fetch_add(1, std::memory_order_relaxed);
  return best;
}

void LoopChoice::arrived(std::size_t index) { incoming_[index].fetch_sub(1, std::memory_order_relaxed); }

}  // namespace pf
