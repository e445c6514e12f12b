// Windows: the TCP path runs on Asio's completion ports. A Windows socket belongs to one
// completion port for good, so one loop accepts and hands the clients to the workers round-robin.
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "forward/access/access_gate.h"
#include "forward/relay/asio_relay_io.h"
#include "forward/upstream/conn_pool.h"
#include "forward/upstream/target_rotation.h"
#include "forward/tcp/tcp_forwarder.h"
#include "forward/tcp/tcp_serving.h"

namespace pf {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

void logCoroutineFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    fmt::print(stderr, "[ERROR] relay failed: {}\n", ex.what());
  }
}

// `source`: the client's address as the accept gave it, which a client that resets later
// cannot take away (asking the socket after the dial may fail by then).
asio::awaitable<void> handleTCPConnection(std::shared_ptr<TaskRuntime> rt, tcp::socket client, tcp::endpoint source,
                                          ClientHold hold) {
  auto owned = std::make_unique<AsioRelayIo>(std::move(client));
  AsioRelayIo& io = *owned;
  auto relay = std::make_shared<Relay>(std::move(owned));
  relay->clientHold() = std::move(hold);
  auto executor = io.client().get_executor();
  rt->addRelay(relay);
  // A client accepted while the task stops is cut off like the relays in flight.
  if (rt->cancelled()) {
    relay->close();
    finishRelay(rt, relay);
    co_return;
  }

  // Read once: an edit of the task's PROXY choice applies from the next client on.
  const ProxyHeader proxy = tcpProxyHeaderFor(*rt);
  // Obtain the upstream: from the pool when the task has one, else by rotation.
  UpstreamOrigin origin = UpstreamOrigin::Dialled;
  if (auto pool = rt->connPool()) {
    if (auto got = co_await pool->Get(executor)) {
      io.upstream() = std::move(*got.socket);
      origin = proxy != ProxyHeader::None ? UpstreamOrigin::Pooled : UpstreamOrigin::PooledReusable;
    }
  }
  if (origin == UpstreamOrigin::Dialled) {
    TargetLoad load;
    auto dialed = co_await dialWithRotation(*rt->traffic(), rt->config().targets, executor, rt->config().tcpPolicy,
                                           [&] { return rt->cancelled() || relay->aborted(); }, source.address(),
                                           &load);
    relay->holdTargetLoad(std::move(load));
    if (!dialed) {
      // No target took the client: a reset says so, where a clean end would pass for an answer.
      relay->close();
      finishRelay(rt, relay);
      co_return;
    }
    io.upstream() = std::move(*dialed.socket);
  }
  // The stop may have closed this relay while it was dialling.
  if (relay->aborted() || !io.client().is_open() || rt->cancelled()) {
    relay->close();
    finishRelay(rt, relay, origin);
    co_return;
  }

  error_code ec;
  bool noDelay = false;
  if (proxy != ProxyHeader::None) {
    tcp::endpoint destination = io.client().local_endpoint(ec);
    ProxyLine line = proxyLineFor(*rt, proxy, source, destination, ec);
    if (!line.failure.empty()) {
      rt->log(line.failure);
      io.upstream().close(ec);
      finishRelay(rt, relay, origin);
      co_return;
    }
    auto [wec, n] =
        co_await asio::async_write(io.upstream(), asio::buffer(line.header), asio::as_tuple(asio::use_awaitable));
    if (wec) {
      rt->log(proxySendFailure(*rt, wec));
      io.upstream().close(ec);
      finishRelay(rt, relay, origin);
      co_return;
    }
    // The client's data follows the header: Nagle's algorithm must not hold it back.
    io.upstream().set_option(tcp::no_delay(true), ec);
    noDelay = true;
  }
  io.client().set_option(tcp::no_delay(true), ec);
  // This frame ends here: an idle relay is only its object and two pending reads.
  relay->start(relayOptions(*rt, origin, noDelay), rt->traffic()->BytesRecv, rt->traffic()->BytesSent, &endRelay,
               rt);
}

class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  AcceptLoop(std::shared_ptr<TaskRuntime> rt, std::shared_ptr<tcp::acceptor> acceptor)
      : rt_(std::move(rt)), acceptor_(std::move(acceptor)), pause_(acceptor_->get_executor()) {}

  void acceptSome() {
    if (rt_->cancelled() || !acceptor_->is_open()) return end();
    asio::io_context& worker = rt_->workers().at(next_++ % rt_->workers().size());
    acceptor_->async_accept(worker, peer_, [self = shared_from_this()](const error_code& ec, tcp::socket socket) {
      self->accepted(ec, std::move(socket));
    });
  }

 private:
  void accepted(const error_code& ec, tcp::socket socket) {
    if (rt_->cancelled() || !acceptor_->is_open() || ec == asio::error::operation_aborted) return end();
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
      // Out of sockets for a moment: pause instead of spinning or giving up.
      pause_.expires_after(std::chrono::milliseconds(50));
      pause_.async_wait([self = shared_from_this()](const error_code&) { self->acceptSome(); });
      return;
    }
    // Any other failure belongs to the one client that left or was refused.
    if (!ec) serveClient(std::move(socket));
    acceptSome();
  }

  // Refused when the task or the gateway is at its connection limit, otherwise relayed on
  // the socket's own worker.
  void serveClient(tcp::socket socket) {
    // A refused address is reset before it is dialled for or takes a slot.
    if (refusedByAccess(rt_, peer_.data())) {
      error_code ignored;
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
      return;
    }
    ClientHold hold;
    if (!admitClient(*rt_, peer_, hold)) {
      error_code ignored;
      socket.close(ignored);
      return;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, handleTCPConnection(rt_, std::move(socket), peer_, std::move(hold)),
                   logCoroutineFailure);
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

}  // namespace

Failure startTCPForwarder(const std::shared_ptr<TaskRuntime>& rt) {
  TaskListener listener = openTaskListener(*rt);
  if (listener.error) return listener.error;
  auto acceptor = listener.acceptor;
  rt->keepListener([acceptor](std::function<void()> closed) {
    asio::post(acceptor->get_executor(), [acceptor, closed] {
      error_code ignored;
      acceptor->close(ignored);
      if (closed) closed();
    });
  });
  rt->setPort(listener.port);
  rt->loopStarted(true);
  auto loop = std::make_shared<AcceptLoop>(rt, acceptor);
  asio::post(acceptor->get_executor(), [loop] { loop->acceptSome(); });
  return std::nullopt;
}

}  // namespace pf
