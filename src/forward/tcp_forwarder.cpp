#include "forward/tcp_forwarder.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <charconv>

#include "forward/buffer_pool.h"
#include "forward/closing_ports.h"
#include "forward/conn_pool.h"
#include "forward/proxy_header.h"
#include "forward/rate_limiter.h"
#include "forward/relay.h"
#include "forward/slots.h"

namespace pf {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

BufferPool& tcpBufferPool(std::size_t size) {
  static BufferPool pool(size, 256);
  return pool;
}

std::optional<unsigned short> parsePort(const std::string& text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

// A listener on every local address: IPv6 with IPv4 clients mapped in where the
// system has IPv6, IPv4 alone otherwise. Every worker gets its own listener on the
// port so that accepting spreads over all of them.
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
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->set_option(ReusePort(true), ec);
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
  if (relay->upstream.is_open()) {
    auto pool = relay->upstreamFromPool ? rt->connPool() : nullptr;
    if (pool) {
      pool->Put(std::move(relay->upstream));
    } else {
      relay->upstream.close(ignored);
    }
  }
  relay->client.close(ignored);
  releaseSlot(*rt->task, rt->manager, true);
}

void endRelay(const std::shared_ptr<void>& context, Relay& relay) {
  finishRelay(std::static_pointer_cast<TaskRuntime>(context), relay.shared_from_this());
}

asio::awaitable<void> handleTCPConnection(std::shared_ptr<TaskRuntime> rt, tcp::socket client) {
  auto relay = std::make_shared<Relay>(std::move(client));
  auto executor = relay->client.get_executor();
  rt->addRelay(relay);
  if (rt->cancelled) {
    finishRelay(rt, relay);
    co_return;
  }

  // Obtain the upstream: from the pool when the task has one, else by rotation.
  if (auto pool = rt->connPool()) {
    if (auto got = co_await pool->Get(executor)) {
      relay->upstream = std::move(*got.socket);
      relay->upstreamFromPool = true;
    }
  }
  if (!relay->upstreamFromPool) {
    auto dialed = co_await dialWithRotation(*rt->task, rt->targets, executor, rt->tcpPolicy);
    if (!dialed) {
      finishRelay(rt, relay);
      co_return;
    }
    relay->upstream = std::move(*dialed.socket);
  }
  // The stop may have closed this relay while it was dialling.
  if (!relay->client.is_open() || rt->cancelled) {
    finishRelay(rt, relay);
    co_return;
  }

  error_code ec;
  if (rt->proxyProtocol) {
    tcp::endpoint source = relay->client.remote_endpoint(ec);
    tcp::endpoint destination = relay->client.local_endpoint(ec);
    std::string header = ec ? std::string() : buildProxyV1Header(source, destination);
    if (!header.empty()) {
      auto [wec, n] = co_await asio::async_write(relay->upstream, asio::buffer(header),
                                                 asio::as_tuple(asio::use_awaitable));
      if (wec) {
        rt->manager.addLog(fmt::format("⚠️ [{}] PROXY协议头发送失败: {}", rt->name, errorText(wec)));
        finishRelay(rt, relay);
        co_return;
      }
    }
  }

  // The upstream was dialled with no_delay already; on Linux the client has it from the listener.
#ifndef __linux__
  relay->client.set_option(tcp::no_delay(true), ec);
#endif
  CopyOptions options;
  options.limiter = rt->rateLimiter.get();
  options.readTimeout = rt->manager.settings().tcpReadTimeout;
  options.buffers = &tcpBufferPool(static_cast<std::size_t>(rt->manager.settings().tcpBuffer));
  // This frame ends here: an idle relay is only its object and two pending reads.
  relay->start(options, rt->task->BytesRecv, rt->task->BytesSent, &endRelay, rt);
}

bool isTransientAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE || ec == asio::error::connection_aborted;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<TaskRuntime> rt, std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (rt->cancelled || !acceptor->is_open() || !isTransientAcceptError(ec)) break;
      // Out of descriptors for a moment: pause instead of spinning or giving up.
      asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (!tryAcquireSlot(*rt->task, rt->manager, true)) {
      error_code ignored;
      socket.close(ignored);
      rt->manager.addLog(fmt::format("⚠️ [{}] TCP连接被拒绝: 达到最大连接数", rt->name));
      continue;
    }
    asio::co_spawn(acceptor->get_executor(), handleTCPConnection(rt, std::move(socket)), logCoroutineFailure);
  }
}

}  // namespace

std::optional<std::string> startTCPForwarder(const std::shared_ptr<TaskRuntime>& rt) {
  const std::string address = "0.0.0.0:" + rt->listenPort;
  auto port = parsePort(rt->listenPort);
  if (!port) return fmt::format("listen tcp {}: invalid port", address);
  // The first listener decides the port; the others join it through SO_REUSEPORT.
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  ClosingPorts::waitIdle(*port, std::chrono::seconds(2));
  // Joining through SO_REUSEPORT would silently share a port another socket already holds;
  // a plain bind first makes such a port fail as it should.
  {
    error_code ec;
    asio::io_context probeIo;
    tcp::acceptor probe(probeIo);
    probe.open(tcp::v6(), ec);
    if (!ec) probe.set_option(asio::ip::v6_only(false), ec);
    if (!ec) {
      probe.set_option(asio::socket_base::reuse_address(true), ec);
      probe.bind(tcp::endpoint(asio::ip::address_v6::any(), *port), ec);
      if (ec == asio::error::address_in_use || ec == asio::error::access_denied) {
        return fmt::format("listen tcp {}: bind: {}", address, errorText(ec));
      }
    }
  }
  for (std::size_t i = 0; i < rt->workers.size(); ++i) {
    error_code ec;
    auto acceptor = openListener(rt->workers.at(i), *port, ec);
    if (ec) {
      for (auto& a : acceptors) a->close(ec);
      return fmt::format("listen tcp {}: bind: {}", address, errorText(ec));
    }
    if (*port == 0) port = acceptor->local_endpoint(ec).port();
    acceptors.push_back(std::move(acceptor));
  }
  rt->acceptors = acceptors;
  rt->port = *port;
  for (auto& acceptor : acceptors) {
    rt->loopStarted(true);
    asio::co_spawn(acceptor->get_executor(), acceptLoop(rt, acceptor), [rt](std::exception_ptr e) {
      logCoroutineFailure(e);
      rt->loopEnded(true);
    });
  }
  return std::nullopt;
}

}  // namespace pf
