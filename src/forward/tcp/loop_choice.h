#pragma once
// Which loop serves a client that one loop accepted (Linux).
#include <atomic>
#include <cstddef>
#include <memory>

#include "forward/loop/workers.h"

namespace pf {

// Spreads a task's clients over the loops. Every loop accepts from the task's one listener, and
// a burst of clients arriving together (a pool of keep-alive connections opening) is taken by
// whichever loop wakes first, which would then carry them all for their whole lives while the
// others idle. A loop that holds clearly more sockets than the least loaded one hands the client
// over; otherwise it keeps it, so that an even load costs no hand-over.
class LoopChoice {
 public:
  // Sockets a loop may hold beyond the least loaded one before it hands clients over: eight
  // relays, more than short connections coming and going usually leave between two loops.
  static constexpr std::size_t kSlack = 16;

  explicit LoopChoice(Workers& workers);

  // The index of the loop to serve a client accepted on loop `accepting`; a loop other than
  // `accepting` counts the client as on its way until arrived().
  std::size_t pick(std::size_t accepting);
  // The client handed to loop `index` has reached it.
  void arrived(std::size_t index);

 private:
  std::size_t load(std::size_t index) const;

  Workers& workers_;
  std::unique_ptr<std::atomic<std::size_t>[]> incoming_;
};

}  // namespace pf
