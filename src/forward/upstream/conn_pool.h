#pragma once
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "common/time_text.h"
#include "forward/upstream/dial.h"
#include "forward/loop/socket_calls.h"

namespace pf {

// Idle upstream connections to a task's single target, reused by later clients.
// Idle connections are kept as bare descriptors so that a relay on any io_context can take one.
class ConnPool {
 public:
  // size < 1 gives 10. Its dials refuse a target that reaches the listener on `ownPort`.
  ConnPool(std::string targetAddr, std::int64_t poolSize, Duration dialTimeout, std::uint16_t ownPort = 0);
  ~ConnPool();
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  // An idle live connection (at most one idle connection tried per call) or a new dial, as a
  // socket on `executor`; the error text otherwise ("connection pool is closed", or the dial's).
  boost::asio::awaitable<TcpDial> Get(boost::asio::any_io_executor executor);
  // Hands a connection back (from any thread): queued when alive, open and there is room;
  // else closed.
  void Put(boost::asio::ip::tcp::socket socket);
  // The same for a bare socket; kNoHandle hands back one that was closed.
  void putHandle(sock::Handle fd);

  // For loops that dial themselves: an idle live connection (the caller owns it and hands it
  // back), or nullopt, after which the caller dials targetAddr() and counts a success with
  // noteDialled().
  std::optional<sock::Handle> takeIdleAlive();
  void noteDialled() { activeConns_.fetch_add(1); }
  Duration dialTimeout() const { return dialTimeout_; }
  // Idempotent; closes every queued connection and refuses all later ones.
  void Close();

  struct Stats {
    std::int64_t idle;
    std::int32_t active;
  };
  Stats stats() const;

  // Checks without waiting and without consuming: bytes already waiting on the connection
  // stay there for the next user.
  static bool isConnAlive(sock::Handle fd);

  const std::string& targetAddr() const { return targetAddr_; }
  std::int64_t poolSize() const { return poolSize_; }

 private:
  // Non-waiting queue operations; both fail once the queue has been closed.
  bool offerIdle(sock::Handle fd);
  std::optional<sock::Handle> takeIdle();
  // A socket on `executor` owning `fd`, or nullopt (fd closed) when it cannot be adopted.
  static std::optional<boost::asio::ip::tcp::socket> adoptFd(
      const boost::asio::any_io_executor& executor, sock::Handle fd);

  const std::string targetAddr_;
  const std::int64_t poolSize_;
  const Duration dialTimeout_;
  const std::uint16_t ownPort_;

  mutable std::mutex idleMu_;
  std::deque<sock::Handle> idleConns_;
  bool idleClosed_ = false;

  std::atomic<std::int32_t> activeConns_{0};
  std::atomic<bool> closed_{false};
  std::mutex closeMu_;
};

}  // namespace pf
