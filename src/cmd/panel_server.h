#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "api/router.h"
#include "cmd/panel_listen.h"
#include "common/failure.h"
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

// Panel connections served at once; the descriptor budget at start-up keeps this many aside.
inline constexpr std::size_t kMaxPanelConnections = 512;

// What one client may hold of the panel. Without these, silent connections pile up until
// the process runs out of descriptors and neither the panel nor the relays can accept.
struct PanelLimits {
  // For the header and body of one request: from the accept for the first request of a
  // connection, from its first byte for later ones (the wait before that byte is idle time).
  Duration requestTimeout = std::chrono::seconds(10);
  // Between the end of an answer and the first byte of the next request. Event streams are
  // exempt: they send their own pings and end with their connection.
  Duration idleTimeout = std::chrono::seconds(60);
  // Writing one answer; a client that stops reading must not hold its slot for ever.
  Duration writeTimeout = std::chrono::seconds(60);
  // A connection accepted beyond this is closed at once, unanswered.
  std::size_t maxConnections = kMaxPanelConnections;
  // After an accept failed for want of descriptors or memory, before the next try.
  Duration acceptRetryPause = std::chrono::milliseconds(100);
};

// One instance of the panel's HTTP server on one port.
class PanelServer : public std::enable_shared_from_this<PanelServer> {
 public:
  PanelServer(PanelRuntime& runtime, const Router& router, std::string port, PanelLimits limits = {},
              PanelListen listen = {});

  // Listens on the listen address (0.0.0.0 unless set) and port and serves until shut down.
  // Under HTTPS, a connection whose first bytes are no TLS handshake gets redirects to
  // https:// instead of answers. Returns nullopt when it ended through `shutdown`, otherwise
  // the error (binding failed).
  Failure serve();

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
    boost::beast::tcp_stream* stream;
    bool idle;
  };
  boost::asio::awaitable<void> acceptLoop();
  // What a connection's requests get: the routes' answers (over plain TCP or TLS), or, on an
  // HTTPS panel's port, redirects for plain HTTP.
  enum class Serving { Plain, Tls, RedirectToHttps };
  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket, std::uint64_t id);
  template <typename Stream>
  boost::asio::awaitable<void> serveRequests(Stream& stream, boost::beast::flat_buffer& buffer, std::uint64_t id,
                                             const std::string& clientAddress, Serving serving);
  template <typename Stream>
  boost::asio::awaitable<bool> awaitNextRequest(Stream& stream, boost::beast::flat_buffer& buffer);
  template <typename Stream>
  boost::asio::awaitable<void> discardUnreadBody(Stream& stream);
  void closeIdleConnections();
  void setIdle(std::uint64_t id, bool idle);
  void connectionEnded(std::uint64_t id);

  PanelRuntime& runtime_;
  const Router& router_;
  const std::string port_;
  const PanelLimits limits_;
  const PanelListen listen_;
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
