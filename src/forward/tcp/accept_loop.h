#pragma once
// Accepting clients on the data path's own event loop (Linux).
#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <memory>

#include "forward/loop/event_loop.h"

namespace pf {

// Takes the clients of one listening socket on one event loop: on each edge every waiting
// client, in bounded turns so that a flood cannot starve the loop's relays, each accepted
// non-blocking and close-on-exec in one call. Out of descriptors (or kernel memory), it
// pauses for a moment instead of spinning on a queue it cannot empty. Lives on the loop's
// thread; made (shared), started and closed there. Its pending turn or pause keeps it alive.
class AcceptLoop final : public EventLoop::Handler, public std::enable_shared_from_this<AcceptLoop> {
 public:
  // A new client: its socket (the callee owns it) and address.
  using OnClient = std::function<void(int fd, const sockaddr_storage& peer, socklen_t length)>;
  // The listener failed for good or was closed.
  using OnEnd = std::function<void()>;

  static constexpr int kAcceptsPerTurn = 64;
  static constexpr Duration kPause = std::chrono::milliseconds(50);

  // Takes over `listenFd`, which must be listening and non-blocking; other loops may watch
  // descriptors of the same listener.
  AcceptLoop(EventLoop& loop, int listenFd, OnClient onClient, OnEnd onEnd);
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Registers the listener; the errno of a refusal, 0 otherwise.
  int start();
  // Closes the listener and ends; idempotent.
  void close();

  // For tests: how often accepting paused for want of descriptors.
  std::size_t pauses() const { return pauses_; }

 private:
  void onReady(std::uint32_t events) override;
  void acceptSome();
  void closeListener();
  void end();

  EventLoop& loop_;
  EventLoop::Watch watch_;
  OnClient onClient_;
  OnEnd onEnd_;
  EventLoop::TimerId pause_ = 0;
  bool turnDeferred_ = false;
  bool ended_ = false;
  std::size_t pauses_ = 0;
};

}  // namespace pf
