#pragma once
#include <cstddef>
#include <optional>

namespace pf {

// A kernel pipe used to move bytes between two sockets without copying them
// through user space.
struct Pipe {
  int readFd = -1;
  int writeFd = -1;
};

// Pipes for splicing, kept per worker thread and capped in number. A pipe goes
// back only when it is empty; one still holding data is closed instead.
class PipePool {
 public:
  static constexpr std::size_t kPipeSize = 1 << 20;
  // A pipe, or nullopt when the cap is reached or pipes cannot be made.
  static std::optional<Pipe> take();
  static void giveBack(Pipe pipe);
  static void discard(Pipe pipe);
  // How many pipes may be open at once (in use or kept for reuse), so that pipes never take
  // descriptors the process keeps for its connections and its panel.
  static void setLimit(std::size_t pipes);
  // Whether splicing is still worth trying; false once the kernel refused it.
  static bool available();
  static void markUnavailable();
};

}  // namespace pf
