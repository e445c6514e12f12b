#include "cmd/panel_server.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>

#ifndef _WIN32
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#endif

#include "cmd/https_redirect.h"
#include "cmd/stream_connection_over.h"
#include "common/error_text.h"
#include "common/text.h"
#include "common/port_claim.h"

namespace pf {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

PanelRuntime::PanelRuntime(std::size_t handlerThreads)
    : work_(io_.get_executor()), handlers_(handlerThreads), thread_([this] { io_.run(); }) {}

PanelRuntime::~PanelRuntime() {
  work_.reset();
  io_.stop();
  thread_.join();
  handlers_.join();
}

PanelServer::PanelServer(PanelRuntime& runtime, const Router& router, std::string port, PanelLimits limits,
                         PanelListen listen)
    : runtime_(runtime),
      router_(router),
      port_(std::move(port)),
      limits_(limits),
      listen_(std::move(listen)),
      acceptor_(runtime.io()) {}

Failure PanelServer::serve() {
  std::string address = listen_.endpointText(port_);
  auto port = parsePort(port_);
  if (!port) return fmt::format("listen tcp: address {}: invalid port", address);
  {
    boost::system::error_code ec;
    tcp::endpoint endpoint(listen_.address, *port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) claimListenPort(acceptor_, true, ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (ec) {
      acceptor_.close();
      return listenErrorText("tcp", address, "bind", ec);
    }
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptor_.close();
      return listenErrorText("tcp", address, "listen", ec);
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

namespace {

// Failures that say nothing about the next connection in the queue: that one can be taken at once.
bool concernsOnlyThisConnection(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == boost::system::errc::protocol_error || ec == boost::system::errc::operation_not_permitted;
}

}  // namespace

asio::awaitable<void> PanelServer::acceptLoop() {
  while (!stopping_) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (stopping_ || ec == asio::error::operation_aborted) break;
      if (concernsOnlyThisConnection(ec)) continue;
      // Out of descriptors (EMFILE, ENFILE) or memory (ENOBUFS, ENOMEM), the connection stays
      // queued and the listener stays readable, so trying again at once would spin on the loop
      // that also has to serve the open connections. A pause lets some of them end first.
      asio::steady_timer pause(runtime_.io(), limits_.acceptRetryPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (connections_.size() >= limits_.maxConnections) {
      // Closed unanswered: the cap is there because descriptors and the loop's time are short,
      // and an answer would spend both on a client already over it.
      boost::system::error_code ignored;
      socket.close(ignored);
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

template <typename Stream>
asio::awaitable<bool> PanelServer::awaitNextRequest(Stream& stream, beast::flat_buffer& buffer) {
  // Bytes left over from the last read are the next request already under way.
  if (buffer.size() == 0) {
    beast::get_lowest_layer(stream).expires_after(limits_.idleTimeout);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    buffer.commit(n);
  }
  beast::get_lowest_layer(stream).expires_after(limits_.requestTimeout);
  co_return true;
}

asio::awaitable<void> PanelServer::session(tcp::socket socket, std::uint64_t id) {
  std::string clientAddress;
  {
    boost::system::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    if (!ec) clientAddress = clientAddressText(peer.address());
  }
  beast::tcp_stream stream(std::move(socket));
  connections_[id].stream = &stream;
  beast::flat_buffer buffer;
  // As in nginx and Go's servers: a new connection gets no idle allowance, so the first
  // request's limit runs from the accept and a client that connects and says nothing is gone
  // after it. Under HTTPS the handshake falls within that limit too.
  stream.expires_after(limits_.requestTimeout);
#ifndef _WIN32
  if (listen_.tls) {
    // Until its first request the connection holds nothing a shutdown must wait for.
    setIdle(id, true);
    auto [dec, isTls] = co_await beast::async_detect_ssl(stream, buffer, asio::as_tuple(asio::use_awaitable));
    if (dec) {
      connections_[id].stream = nullptr;
      stream.close();
      co_return;
    }
    if (!isTls) {
      co_await serveRequests(stream, buffer, id, clientAddress, Serving::RedirectToHttps);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), listen_.tls->context);
    connections_[id].stream = &beast::get_lowest_layer(tls);
    auto [hec, used] = co_await tls.async_handshake(asio::ssl::stream_base::server, buffer.data(),
                                                     asio::as_tuple(asio::use_awaitable));
    if (hec) {
      connections_[id].stream = nullptr;
      beast::get_lowest_layer(tls).close();
      co_return;
    }
    buffer.consume(used);
    co_await serveRequests(tls, buffer, id, clientAddress, Serving::Tls);
    co_return;
  }
#endif
  co_await serveRequests(stream, buffer, id, clientAddress, Serving::Plain);
}

template <typename Stream>
asio::awaitable<void> PanelServer::serveRequests(Stream& stream, beast::flat_buffer& buffer, std::uint64_t id,
                                                 const std::string& clientAddress, Serving serving) {
  beast::tcp_stream& tcpStream = beast::get_lowest_layer(stream);
  // On a kept-alive connection the wait for the next request is idle time, and that request's
  // own limit starts with its first byte.
  for (bool first = true;; first = false) {
    setIdle(id, true);
    if (stopping_) break;
    if (!first && !co_await awaitNextRequest(stream, buffer)) break;
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser,
                                                      asio::as_tuple(asio::use_awaitable));
    setIdle(id, false);
    // A declared length over the limit fails the header read itself with body_limit.
    bool tooLarge = hec == http::error::body_limit;
    if (hec && !tooLarge) break;
    if (!tooLarge && !parser.is_done()) {
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (bec == http::error::body_limit) {
        tooLarge = true;
      } else if (bec) {
        break;
      }
    }
    // The handler's own time is not the client's fault.
    tcpStream.expires_never();
    HttpRequest request = parser.release();
    bool keepAlive = request.keep_alive() && !tooLarge;

    HttpReply reply;
    if (serving == Serving::RedirectToHttps) {
      // Nothing of the panel is served in clear text; the answer needs no handler.
      reply = httpsRedirect(request, boundPort_.load());
    } else {
      // Handlers may block, so they run on the handler pool, never on this loop.
      reply = co_await asio::co_spawn(
          runtime_.handlers(),
          [&]() -> asio::awaitable<HttpReply> {
            RequestContext ctx{request, tooLarge, clientAddress, serving == Serving::Tls};
            try {
              co_return router_.route(ctx);
            } catch (const std::exception& e) {
              co_return plainTextReply(http::status::internal_server_error, e.what());
            }
          },
          asio::use_awaitable);
    }

    reply.response.version(request.version());
    tcpStream.expires_after(limits_.writeTimeout);
    if (reply.stream) {
      // The headers go out now; the body follows in chunks for as long as the stream runs.
      http::response<http::empty_body> head{reply.response.result(), request.version()};
      for (const auto& field : reply.response) head.set(field.name_string(), field.value());
      head.chunked(true);
      http::response_serializer<http::empty_body> serializer(head);
      auto [hwec, hwn] =
          co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
      if (!hwec) {
        // A stream has no answer to finish and its browser reconnects by itself, so a shutdown
        // or a move to another port closes it at once instead of waiting for it to end.
        setIdle(id, true);
        // A shutdown that came while the headers went out found the stream busy: it ends here.
        if (!stopping_) {
          // It sends its own pings and ends with its connection: no idle limit applies.
          tcpStream.expires_never();
          StreamConnectionOver<Stream> connection(stream);
          co_await reply.stream(connection);
          tcpStream.expires_after(limits_.writeTimeout);
          co_await asio::async_write(stream, http::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
        }
      }
      break;
    }
    finishAnswer(reply.response, request, keepAlive);
    auto [wec, wn] = co_await http::async_write(stream, reply.response, asio::as_tuple(asio::use_awaitable));
    if (!wec && tooLarge) co_await discardUnreadBody(stream);
    if (wec || !keepAlive || stopping_) break;
  }
  connections_[id].stream = nullptr;
  boost::system::error_code ignored;
  tcpStream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  tcpStream.close();
}

template <typename Stream>
asio::awaitable<void> PanelServer::discardUnreadBody(Stream& stream) {
  // Closing with unread data would reset the connection before the client reads the refusal,
  // so read and drop what the client is still sending, for a bounded time and amount.
  beast::tcp_stream& tcpStream = beast::get_lowest_layer(stream);
  boost::system::error_code ec;
  tcpStream.socket().shutdown(tcp::socket::shutdown_send, ec);
  tcpStream.expires_after(std::chrono::seconds(1));
  std::array<char, 16384> sink;
  std::size_t total = 0;
  while (total < 8 * kMaxRequestBody) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    total += n;
  }
}

void PanelServer::closeIdleConnections() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (auto& [id, conn] : connections_) {
    if (conn.idle && conn.stream) conn.stream->close();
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
