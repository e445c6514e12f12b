/*
 * Keeps a mutex-guarded count of pending closes per port, which waitIdle waits to see gone; each
 * begin needs one matching end.
 */
#include "forward/closing_ports.h"

#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace pf {
namespace {

std::mutex mu;
std::condition_variable changed;
std::unordered_map<std::uint16_t, int> pending;

}  // namespace

void ClosingPorts::begin(std::uint16_t port) {
  std::lock_guard lock(mu);
  ++pending[port];
}

void ClosingPorts::end(std::uint16_t port) {
  {
    std::lock_guard lock(mu);
    // The entry goes at zero because waitIdle tests for the key, not the count.
    if (--pending[port] <= 0) pending.erase(port);
  }
  changed.notify_all();
}

void ClosingPorts::waitIdle(std::uint16_t port, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu);
  changed.wait_for(lock, limit, [&] { return !pending.contains(port); });
}

}  // namespace pf
