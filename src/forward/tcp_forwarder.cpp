#include "forward/tcp_forwarder.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#ifdef __linux__
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "common/error_text.h"
#include "common/text.h"
#include "forward/buffer_pool.h"
#include "forward/closing_ports.h"
#include "forward/conn_pool.h"
#include "forward/edge_io.h"
#include "forward/port_claim.h"
#include "forward/proxy_header.h"
#include "forward/rate_limiter.h"
#include "forward/relay.h"
#include "forward/slots.h"

namespace pf {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

BufferPool& tcpBufferPool(std::size_t size) {
  static BufferPool pool(size, 256);
  return pool;
}

// A listener on every local address: IPv6 with IPv4 clients mapped in where the
// system has IPv6, IPv4 alone otherwise.
std::shared_ptr<tcp::acceptor> openListener(asio::io_context& io, unsigned short port, error_code& ec) {
  auto acceptor = std::make_shared<tcp::acceptor>(io);
  tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
  acceptor->open(tcp::v6(), ec);
  if (!ec) acceptor->set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    ec.clear();
    acceptor = std::make_shared<tcp::acceptor>(io);
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
    acceptor->open(tcp::v4(), ec);
  }
  if (!ec) claimListenPort(*acceptor, true, ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  // Accepted sockets inherit it on Linux, which saves a system call per client.
  if (!ec) {
    error_code ignored;
    acceptor->set_option(tcp::no_delay(true), ignored);
  }
  return acceptor;
}

void logCoroutineFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    fmt::print(stderr, "[ERROR] relay failed: {}\n", ex.what());
  }
}

void finishRelay(const std::shared_ptr<TaskRuntime>& rt, const std::shared_ptr<Relay>& relay) {
  error_code ignored;
  rt->removeRelay(relay);
  auto pool = relay->upstreamFromPool ? rt->connPool() : nullptr;
  // An upstream that began with a PROXY line speaks for its first client only: another
  // client's line in mid-stream would corrupt what the target parses and have it credit the
  // new client's traffic to the old one. The pool still serves fresh dials.
  if (!pool || rt->config.proxyProtocol) relay->upstream.close(ignored);
  // Closed or not, the pool counts it as handed back.
  if (pool) pool->Put(std::move(relay->upstream));
  relay->client.close(ignored);
  releaseSlot(*rt->traffic, rt->connections, true);
}

void endRelay(const std::shared_ptr<void>& context, Relay& relay) {
  finishRelay(std::static_pointer_cast<TaskRuntime>(context), relay.shared_from_this());
}

// `source`: the client's address as the accept gave it, which a client that resets later
// cannot take away (asking the socket after the dial may fail by then).
asio::awaitable<void> handleTCPConnection(std::shared_ptr<TaskRuntime> rt, tcp::socket client,
                                          tcp::endpoint source) {
  auto relay = std::make_shared<Relay>(std::move(client));
  auto executor = relay->client.get_executor();
  rt->addRelay(relay);
  // A client accepted while the task stops is cut off like the relays in flight.
  if (rt->cancelled) {
    relay->close();
    finishRelay(rt, relay);
    co_return;
  }

  // Obtain the upstream: from the pool when the task has one, else by rotation.
  if (auto pool = rt->connPool()) {
    if (auto got = co_await pool->Get(executor)) {
      relay->upstream = std::move(*got.socket);
      relay->upstreamFromPool = true;
      relay->upstreamReusable = !rt->config.proxyProtocol;
    }
  }
  if (!relay->upstreamFromPool) {
    auto dialed = co_await dialWithRotation(*rt->traffic, rt->config.targets, executor, rt->config.tcpPolicy);
    if (!dialed) {
      finishRelay(rt, relay);
      co_return;
    }
    relay->upstream = std::move(*dialed.socket);
  }
  // The stop may have closed this relay while it was dialling.
  if (!relay->client.is_open() || rt->cancelled) {
    relay->close();
    finishRelay(rt, relay);
    co_return;
  }

  error_code ec;
  if (rt->config.proxyProtocol) {
    tcp::endpoint destination = relay->client.local_endpoint(ec);
    std::string header = ec ? std::string() : buildProxyV1Header(source, destination);
    // Without a true line the target would take the relay's bytes for the client's own, or
    // credit them to a wrong address: the relay is abandoned instead.
    if (header.empty()) {
      if (!ec) ec = asio::error::address_family_not_supported;
      rt->log(fmt::format("⚠️ [{}] PROXY协议头发送失败: {}", rt->config.name, errorText(ec)));
      relay->upstream.close(ec);
      finishRelay(rt, relay);
      co_return;
    }
    auto [wec, n] = co_await asio::async_write(relay->upstream, asio::buffer(header),
                                               asio::as_tuple(asio::use_awaitable));
    if (wec) {
      rt->log(fmt::format("⚠️ [{}] PROXY协议头发送失败: {}", rt->config.name, errorText(wec)));
      relay->upstream.close(ec);
      finishRelay(rt, relay);
      co_return;
    }
    // The client's data follows the header: Nagle's algorithm must not hold it back.
    relay->upstream.set_option(tcp::no_delay(true), ec);
    relay->upstreamNoDelay = true;
  }

  // On Linux the client has no-delay from the listener; the relay sets it on the upstream.
#ifndef __linux__
  relay->client.set_option(tcp::no_delay(true), ec);
#endif
  CopyOptions options;
  options.limiter = rt->config.rateLimiter.get();
  options.readTimeout = rt->config.tcpReadTimeout;
  options.buffers = &tcpBufferPool(rt->config.tcpBuffer);
  // This frame ends here: an idle relay is only its object and two pending reads.
  relay->start(options, rt->traffic->BytesRecv, rt->traffic->BytesSent, &endRelay, rt);
}

// Takes on one accepted client: refused when the task or the gateway is at its connection
// limit, otherwise relayed on the socket's own loop.
void serveClient(const std::shared_ptr<TaskRuntime>& rt, tcp::socket socket, const tcp::endpoint& source) {
  if (!tryAcquireSlot(*rt->traffic, rt->config.maxConns, rt->connections, true)) {
    error_code ignored;
    socket.close(ignored);
    rt->log(fmt::format("⚠️ [{}] TCP连接被拒绝: 达到最大连接数", rt->config.name));
    return;
  }
  auto executor = socket.get_executor();
  asio::co_spawn(executor, handleTCPConnection(rt, std::move(socket), source), logCoroutineFailure);
}

#ifdef __linux__

// Accepts clients through one worker's descriptor of the task's listener: takes every
// waiting client with accept4 (non-blocking and close-on-exec at once), then waits for the
// next edge, which costs no system call once an accept has found the queue empty.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  AcceptLoop(std::shared_ptr<TaskRuntime> rt, std::shared_ptr<tcp::acceptor> acceptor)
      : rt_(std::move(rt)), acceptor_(std::move(acceptor)), pause_(acceptor_->get_executor()) {
    error_code ec;
    protocol_ = acceptor_->local_endpoint(ec).protocol();
    // accept4 must find the queue empty rather than wait on it.
    acceptor_->native_non_blocking(true, ec);
    edgeWakeOneWaiter(*acceptor_);
  }

  void acceptSome() {
    // A bounded batch, so that a flood of clients cannot starve the worker's relays.
    for (int accepted = 0; accepted < kAcceptsPerTurn;) {
      if (rt_->cancelled || !acceptor_->is_open()) return end();
      sockaddr_storage peer{};
      socklen_t peerLength = sizeof(peer);
      int fd = ::accept4(acceptor_->native_handle(), reinterpret_cast<sockaddr*>(&peer), &peerLength,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
          edgeMarkDrained(*acceptor_);
          wait_.waitReadable(*acceptor_, &AcceptLoop::readable, this, shared_from_this());
          return;
        }
        // A client that left before being accepted, a network error of its own, or one that
        // the firewall refused.
        if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == ENETDOWN ||
            error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN || error == ENONET ||
            error == EPERM)
          continue;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
          // Out of descriptors for a moment: pause instead of spinning or giving up.
          pause_.expires_after(std::chrono::milliseconds(50));
          pause_.async_wait([self = shared_from_this()](const error_code&) { self->acceptSome(); });
          return;
        }
        return end();
      }
      ++accepted;
      tcp::socket socket(acceptor_->get_executor());
      error_code ec;
      edgeAdopt(socket, protocol_, fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      tcp::endpoint source;
      if (peerLength <= source.capacity()) {
        std::memcpy(source.data(), &peer, peerLength);
        source.resize(peerLength);
      }
      serveClient(rt_, std::move(socket), source);
    }
    asio::post(acceptor_->get_executor(), [self = shared_from_this()] { self->acceptSome(); });
  }

 private:
  static constexpr int kAcceptsPerTurn = 64;

  static void readable(void* context, const error_code& ec, std::size_t) {
    auto* self = static_cast<AcceptLoop*>(context);
    if (ec) return self->end();  // the listener was closed
    self->acceptSome();
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    rt_->loopEnded(true);
  }

  std::shared_ptr<TaskRuntime> rt_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  tcp protocol_ = tcp::v6();
  asio::steady_timer pause_;
  EdgeRead wait_;
  bool ended_ = false;
};

#else

// Where the workers' event loops cannot share a listener (a Windows socket belongs to one
// completion port for good), one loop accepts and hands the clients to the workers in turn.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  AcceptLoop(std::shared_ptr<TaskRuntime> rt, std::shared_ptr<tcp::acceptor> acceptor)
      : rt_(std::move(rt)), acceptor_(std::move(acceptor)), pause_(acceptor_->get_executor()) {}

  void acceptSome() {
    if (rt_->cancelled || !acceptor_->is_open()) return end();
    asio::io_context& worker = rt_->workers.at(next_++ % rt_->workers.size());
    acceptor_->async_accept(worker, peer_, [self = shared_from_this()](const error_code& ec, tcp::socket socket) {
      self->accepted(ec, std::move(socket));
    });
  }

 private:
  void accepted(const error_code& ec, tcp::socket socket) {
    if (rt_->cancelled || !acceptor_->is_open() || ec == asio::error::operation_aborted) return end();
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
      // Out of sockets for a moment: pause instead of spinning or giving up.
      pause_.expires_after(std::chrono::milliseconds(50));
      pause_.async_wait([self = shared_from_this()](const error_code&) { self->acceptSome(); });
      return;
    }
    // Any other failure belongs to the one client that left or was refused.
    if (!ec) serveClient(rt_, std::move(socket), peer_);
    acceptSome();
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    rt_->loopEnded(true);
  }

  std::shared_ptr<TaskRuntime> rt_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  asio::steady_timer pause_;
  tcp::endpoint peer_;
  std::size_t next_ = 0;
  bool ended_ = false;
};

#endif

}  // namespace

Failure startTCPForwarder(const std::shared_ptr<TaskRuntime>& rt) {
  const std::string address = "0.0.0.0:" + rt->config.listenPort;
  auto port = parsePort(rt->config.listenPort);
  if (!port) return fmt::format("listen tcp {}: invalid port", address);
  // One listening socket shared by every worker (each holds its own descriptor of it): a
  // client goes to whichever worker takes it first, so a busy worker never sits on a queue of
  // clients that an idle one could serve, as it would with a listener per worker.
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  ClosingPorts::waitIdle(*port, std::chrono::seconds(2));
  error_code ec;
  auto first = openListener(rt->workers.at(0), *port, ec);
  if (ec) return listenErrorText("tcp", address, "bind", ec);
  if (*port == 0) port = first->local_endpoint(ec).port();
  acceptors.push_back(first);
#ifdef __linux__
  const tcp protocol = first->local_endpoint(ec).protocol();
  for (std::size_t i = 1; i < rt->workers.size(); ++i) {
    auto acceptor = std::make_shared<tcp::acceptor>(rt->workers.at(i));
    int fd = ::fcntl(first->native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      ec.assign(errno, boost::system::system_category());
    } else {
      acceptor->assign(protocol, fd, ec);
      if (ec) ::close(fd);
    }
    if (ec) {
      for (auto& a : acceptors) a->close(ec);
      return listenErrorText("tcp", address, "", ec);
    }
    acceptors.push_back(std::move(acceptor));
  }
#endif
  rt->acceptors = acceptors;
  rt->port = *port;
  for (auto& acceptor : acceptors) {
    rt->loopStarted(true);
    auto loop = std::make_shared<AcceptLoop>(rt, acceptor);
    asio::post(acceptor->get_executor(), [loop] { loop->acceptSome(); });
  }
  return std::nullopt;
}

}  // namespace pf
