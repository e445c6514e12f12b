#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "api/router.h"
#include "settings/settings.h"

namespace pf {

// The panel's own threads: one event loop for its sockets, and a small pool on
// which handlers run, since some of them block (file saves, address look-ups).
// Nothing here is shared with the relays.
class PanelRuntime {
 public:
  explicit PanelRuntime(std::size_t handlerThreads = 8);
  ~PanelRuntime();
  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& handlers() { return handlers_; }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool handlers_;
  std::thread thread_;
};

// Requests above this size are refused without being read.
inline constexpr std::size_t kMaxRequestBody = 1 << 20;

// One instance of the panel's HTTP server on one port.
class PanelServer : public std::enable_shared_from_this<PanelServer> {
 public:
  PanelServer(PanelRuntime& runtime, const Router& router, std::string port);

  // Listens on 0.0.0.0:port and serves until shut down. Returns nullopt when it
  // ended through `shutdown`, otherwise the error (binding failed).
  std::optional<std::string> serve();

  // Stops accepting at once and closes idle keep-alive connections and event
  // streams, then waits until the requests in progress are done or `limit`
  // passes; those are not cut off.
  // Returns true when every connection had ended in time.
  bool shutdown(Duration limit);

  const std::string& port() const { return port_; }
  // The bound port once serving (useful when asked for port 0).
  std::uint16_t boundPort() const { return boundPort_.load(); }

 private:
  struct Connection {
    boost::asio::ip::tcp::socket* socket;
    bool idle;
  };
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket, std::uint64_t id);
  boost::asio::awaitable<void> discardUnreadBody(boost::asio::ip::tcp::socket& socket);
  void closeIdleConnections();
  void setIdle(std::uint64_t id, bool idle);
  void connectionEnded(std::uint64_t id);

  PanelRuntime& runtime_;
  const Router& router_;
  const std::string port_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<std::uint16_t> boundPort_{0};

  // Touched only on the runtime's event loop.
  std::unordered_map<std::uint64_t, Connection> connections_;
  std::uint64_t nextId_ = 0;

  std::mutex stateMu_;
  std::condition_variable stateChanged_;
  std::atomic<bool> stopping_{false};
  bool acceptEnded_ = false;
  std::size_t liveConnections_ = 0;
};

}  // namespace pf
