#pragma once
#include <chrono>
#include <cstdint>

namespace pf {

// Listeners are closed on their own workers, a moment after a stop returns. A start
// on the same port waits for those closes, so that stopping one task and starting
// another on its port succeeds at once, as the operator expects.
class ClosingPorts {
 public:
  static void begin(std::uint16_t port);
  static void end(std::uint16_t port);
  // Waits until no close on `port` is pending, at most `limit`.
  static void waitIdle(std::uint16_t port, std::chrono::milliseconds limit);
};

}  // namespace pf
