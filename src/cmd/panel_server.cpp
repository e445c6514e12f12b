#include "cmd/panel_server.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <array>
#include <charconv>

namespace pf {

namespace asio = boost::asio;
using asio::ip::tcp;

PanelRuntime::PanelRuntime(std::size_t handlerThreads)
    : work_(io_.get_executor()), handlers_(handlerThreads), thread_([this] { io_.run(); }) {}

PanelRuntime::~PanelRuntime() {
  work_.reset();
  io_.stop();
  thread_.join();
  handlers_.join();
}

PanelServer::PanelServer(PanelRuntime& runtime, const Router& router, std::string port)
    : runtime_(runtime), router_(router), port_(std::move(port)), acceptor_(runtime.io()) {}

namespace {

std::optional<std::uint16_t> parsePort(const std::string& text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<std::string> PanelServer::serve() {
  std::string address = "0.0.0.0:" + port_;
  auto port = parsePort(port_);
  if (!port) return fmt::format("listen tcp: address {}: invalid port", address);
  {
    boost::system::error_code ec;
    tcp::endpoint endpoint(asio::ip::address_v4::any(), *port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (ec) {
      acceptor_.close();
      return fmt::format("listen tcp {}: bind: {}", address, ec.message());
    }
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptor_.close();
      return fmt::format("listen tcp {}: listen: {}", address, ec.message());
    }
    boundPort_ = acceptor_.local_endpoint(ec).port();
  }
  auto self = shared_from_this();
  asio::co_spawn(runtime_.io(), acceptLoop(), [self](std::exception_ptr) {
    std::lock_guard lock(self->stateMu_);
    self->acceptEnded_ = true;
    self->stateChanged_.notify_all();
  });
  // A shutdown that came before the loop started must still end it.
  if (stopping_) asio::post(runtime_.io(), [self] { self->closeIdleConnections(); });
  std::unique_lock lock(stateMu_);
  stateChanged_.wait(lock, [&] { return acceptEnded_; });
  return std::nullopt;
}

asio::awaitable<void> PanelServer::acceptLoop() {
  while (!stopping_) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (stopping_ || ec == asio::error::operation_aborted) break;
      // Running out of descriptors for a moment must not end the panel.
      asio::steady_timer pause(runtime_.io(), std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    std::uint64_t id = nextId_++;
    {
      std::lock_guard lock(stateMu_);
      ++liveConnections_;
    }
    connections_[id] = Connection{nullptr, false};
    asio::co_spawn(runtime_.io(), session(std::move(socket), id),
                   [self = shared_from_this(), id](std::exception_ptr) { self->connectionEnded(id); });
  }
}

void PanelServer::setIdle(std::uint64_t id, bool idle) {
  auto it = connections_.find(id);
  if (it != connections_.end()) it->second.idle = idle;
}

void PanelServer::connectionEnded(std::uint64_t id) {
  connections_.erase(id);
  std::lock_guard lock(stateMu_);
  --liveConnections_;
  stateChanged_.notify_all();
}

asio::awaitable<void> PanelServer::session(tcp::socket socket, std::uint64_t id) {
  connections_[id].socket = &socket;
  boost::beast::flat_buffer buffer;
  for (;;) {
    setIdle(id, true);
    if (stopping_) break;
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    auto [hec, hn] = co_await http::async_read_header(socket, buffer, parser,
                                                      asio::as_tuple(asio::use_awaitable));
    setIdle(id, false);
    // A declared length over the limit fails the header read itself with body_limit.
    bool tooLarge = hec == http::error::body_limit;
    if (hec && !tooLarge) break;
    if (!tooLarge && !parser.is_done()) {
      auto [bec, bn] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (bec == http::error::body_limit) {
        tooLarge = true;
      } else if (bec) {
        break;
      }
    }
    HttpRequest request = parser.release();
    bool keepAlive = request.keep_alive() && !tooLarge;

    // Handlers may block, so they run on the handler pool, never on this loop.
    HttpReply reply = co_await asio::co_spawn(
        runtime_.handlers(),
        [&]() -> asio::awaitable<HttpReply> {
          RequestContext ctx{request, tooLarge};
          try {
            co_return router_.route(ctx);
          } catch (const std::exception& e) {
            co_return plainTextReply(http::status::internal_server_error, e.what());
          }
        },
        asio::use_awaitable);

    reply.response.version(request.version());
    if (reply.stream) {
      // The headers go out now; the body follows in chunks for as long as the stream runs.
      http::response<http::empty_body> head{reply.response.result(), request.version()};
      for (const auto& field : reply.response) head.set(field.name_string(), field.value());
      head.chunked(true);
      http::response_serializer<http::empty_body> serializer(head);
      auto [hwec, hwn] =
          co_await http::async_write_header(socket, serializer, asio::as_tuple(asio::use_awaitable));
      if (!hwec) {
        // A stream has no answer to finish and its browser reconnects by itself, so a shutdown
        // or a move to another port closes it at once instead of waiting for it to end.
        setIdle(id, true);
        co_await reply.stream(socket);
        co_await asio::async_write(socket, http::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
      }
      break;
    }
    reply.response.keep_alive(keepAlive);
    reply.response.prepare_payload();
    auto [wec, wn] = co_await http::async_write(socket, reply.response, asio::as_tuple(asio::use_awaitable));
    if (!wec && tooLarge) co_await discardUnreadBody(socket);
    if (wec || !keepAlive || stopping_) break;
  }
  connections_[id].socket = nullptr;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

asio::awaitable<void> PanelServer::discardUnreadBody(tcp::socket& socket) {
  // Closing with unread data would reset the connection before the client reads the refusal,
  // so read and drop what the client is still sending, for a bounded time and amount.
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer deadline(socket.get_executor(), std::chrono::seconds(1));
  deadline.async_wait([&socket](boost::system::error_code e) {
    boost::system::error_code ignored;
    if (!e) socket.cancel(ignored);
  });
  std::array<char, 16384> sink;
  std::size_t total = 0;
  while (total < 8 * kMaxRequestBody) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    total += n;
  }
  deadline.cancel();
}

void PanelServer::closeIdleConnections() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (auto& [id, conn] : connections_) {
    if (conn.idle && conn.socket) conn.socket->close(ignored);
  }
}

bool PanelServer::shutdown(Duration limit) {
  stopping_ = true;
  auto self = shared_from_this();
  asio::post(runtime_.io(), [self] { self->closeIdleConnections(); });
  std::unique_lock lock(stateMu_);
  return stateChanged_.wait_for(lock, limit, [&] { return liveConnections_ == 0; });
}

}  // namespace pf
