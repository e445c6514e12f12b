// Linux: the TCP path runs on the project's own event loops. Every loop watches its own
// descriptor of the task's one listener, accepts in batches, dials and relays on the same loop.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/error_text.h"
#include "forward/access/access_gate.h"
#include "forward/tcp/accept_loop.h"
#include "forward/tcp/loop_choice.h"
#include "forward/upstream/conn_pool.h"
#include "forward/upstream/loop_dial.h"
#include "forward/relay/loop_relay_io.h"
#include "forward/tcp/tcp_forwarder.h"
#include "forward/tcp/tcp_serving.h"

namespace pf {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

tcp::endpoint endpointOf(const sockaddr_storage& address, socklen_t length) {
  tcp::endpoint endpoint;
  if (length <= endpoint.capacity()) {
    std::memcpy(endpoint.data(), &address, length);
    endpoint.resize(length);
  }
  return endpoint;
}

// The stop may have closed the relay while it was dialling: then it ends here.
bool stillWanted(const std::shared_ptr<TaskRuntime>& rt, const std::shared_ptr<Relay>& relay,
                 UpstreamOrigin origin = UpstreamOrigin::Dialled) {
  if (!relay->aborted() && !rt->cancelled()) return true;
  relay->close();
  finishRelay(rt, relay, origin);
  return false;
}

// Sends the PROXY line ahead of the client's bytes; false (logged) when it cannot go.
bool sendProxyLine(const std::shared_ptr<TaskRuntime>& rt, LoopRelayIo& io, const tcp::endpoint& source,
                   ProxyHeader kind) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  error_code ec;
  if (::getsockname(io.clientHandle(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ec.assign(errno, boost::system::system_category());
  }
  ProxyLine line = proxyLineFor(*rt, kind, source, endpointOf(local, length), ec);
  if (!line.failure.empty()) {
    rt->log(line.failure);
    return false;
  }
  // A new connection's send buffer is empty: the short line goes in one call or not at all.
  const long n = sock::trySend(io.upstreamHandle(), line.header.data(), line.header.size());
  if (n != static_cast<long>(line.header.size())) {
    ec.assign(n < 0 ? errno : EAGAIN, boost::system::system_category());
    rt->log(proxySendFailure(*rt, ec));
    return false;
  }
  return true;
}

void startRelay(const std::shared_ptr<TaskRuntime>& rt, const std::shared_ptr<Relay>& relay, LoopRelayIo& io,
                const tcp::endpoint& source, UpstreamOrigin origin, ProxyHeader proxy) {
  if (!stillWanted(rt, relay, origin)) return;
  bool noDelay = false;
  if (proxy != ProxyHeader::None) {
    if (!sendProxyLine(rt, io, source, proxy)) {
      io.closeUpstream();
      finishRelay(rt, relay, origin);
      return;
    }
    // The client's data follows the line: Nagle's algorithm must not hold it back.
    io.setNoDelay(Direction::ToUpstream);
    noDelay = true;
  }
  // The client has no-delay from the listener; the relay sets it on the upstream.
  relay->start(relayOptions(*rt, origin, noDelay), rt->traffic()->BytesRecv, rt->traffic()->BytesSent, &endRelay,
               rt);
}

void dialByRotation(const std::shared_ptr<TaskRuntime>& rt, const std::shared_ptr<Relay>& relay, LoopRelayIo& io,
                    const tcp::endpoint& source, ProxyHeader proxy) {
  dialWithRotationOnLoop(io, relay, *rt->traffic(), rt->config().targets, rt->config().tcpPolicy, source.address(),
                         [rt, relay, &io, source, proxy](Failure failure, TargetLoad load) {
                           relay->holdTargetLoad(std::move(load));
                           if (failure) {
                             // No target took the client: a reset says so, where a clean end
                             // would pass for an (empty) answer.
                             relay->close();
                             finishRelay(rt, relay);
                           } else {
                             startRelay(rt, relay, io, source, UpstreamOrigin::Dialled, proxy);
                           }
                         });
}

// Takes on one accepted client on its loop: refused at the connection limit, otherwise given
// an upstream (from the pool when the task has one, else by rotation) and relayed.
void serveClient(const std::shared_ptr<TaskRuntime>& rt, EventLoop& loop, int fd, const tcp::endpoint& source) {
  // A refused address is reset before it is dialled for or takes a slot.
  if (refusedByAccess(rt, source.data())) {
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return;
  }
  ClientHold hold;
  if (!admitClient(*rt, source, hold)) {
    ::close(fd);
    return;
  }
  auto owned = std::make_unique<LoopRelayIo>(loop, fd);
  LoopRelayIo& io = *owned;
  auto relay = std::make_shared<Relay>(std::move(owned));
  relay->clientHold() = std::move(hold);
  rt->addRelay(relay);
  if (!io.registered()) {
    finishRelay(rt, relay);
    return;
  }
  // A client accepted while the task stops is cut off like the relays in flight.
  if (!stillWanted(rt, relay)) return;
  // Read once: an edit of the task's PROXY choice applies from the next client on.
  const ProxyHeader proxy = tcpProxyHeaderFor(*rt);
  auto pool = rt->connPool();
  if (!pool) return dialByRotation(rt, relay, io, source, proxy);
  const UpstreamOrigin pooled = proxy != ProxyHeader::None ? UpstreamOrigin::Pooled : UpstreamOrigin::PooledReusable;
  if (auto idle = pool->takeIdleAlive()) {
    if (io.adoptUpstream(*idle) == 0) return startRelay(rt, relay, io, source, pooled, proxy);
    pool->putHandle(sock::kNoHandle);
  }
  dialOnLoop(io, relay, pool->targetAddr(), pool->dialTimeout(), rt->config().tcpPolicy.ownPort,
             [rt, relay, &io, source, pool, pooled, proxy](Failure failure) {
               if (failure) {
                 // The pool's dial failed: the rotation may still find a target.
                 if (stillWanted(rt, relay)) dialByRotation(rt, relay, io, source, proxy);
                 return;
               }
               pool->noteDialled();
               startRelay(rt, relay, io, source, pooled, proxy);
             });
}

void serveAccepted(const std::weak_ptr<TaskRuntime>& run, EventLoop& loop, int fd, const sockaddr_storage& peer,
                   socklen_t length) {
  if (auto rt = run.lock()) {
    serveClient(rt, loop, fd, endpointOf(peer, length));
  } else {
    ::close(fd);
  }
}

// A client accepted on one loop on its way to another; closed there unless served, also when
// that loop goes away before it runs the hand-over.
struct HandedClient {
  int fd = -1;
  sockaddr_storage peer{};
  socklen_t length = 0;
  ~HandedClient() {
    if (fd >= 0) ::close(fd);
  }
};

void handOver(const std::weak_ptr<TaskRuntime>& run, EventLoop& loop, std::size_t index,
              const std::shared_ptr<LoopChoice>& choice, int fd, const sockaddr_storage& peer, socklen_t length) {
  auto client = std::make_shared<HandedClient>();
  client->fd = fd;
  client->peer = peer;
  client->length = length;
  loop.post([run, &loop, index, choice, client] {
    choice->arrived(index);
    serveAccepted(run, loop, std::exchange(client->fd, -1), client->peer, client->length);
  });
}

}  // namespace

Failure startTCPForwarder(const std::shared_ptr<TaskRuntime>& rt) {
  // One listening socket shared by every loop (each watches its own descriptor of it): a
  // client goes to whichever loop takes it first, so a busy loop never sits on a queue of
  // clients that an idle one could serve, as it would with a listener per loop.
  TaskListener listener = openTaskListener(*rt);
  if (listener.error) return listener.error;
  const std::string address = "0.0.0.0:" + rt->config().listenPort;
  error_code ec;
  // accept4 must find the queue empty rather than wait on it.
  listener.acceptor->native_non_blocking(true, ec);
  const int first = ec ? -1 : listener.acceptor->release(ec);
  if (ec) return listenErrorText("tcp", address, "", ec);
  std::vector<int> fds{first};
  for (std::size_t i = 1; i < rt->workers().size(); ++i) {
    const int fd = ::fcntl(first, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      ec.assign(errno, boost::system::system_category());
      for (int open : fds) ::close(open);
      return listenErrorText("tcp", address, "", ec);
    }
    fds.push_back(fd);
  }
  rt->setPort(listener.port);
  auto choice = std::make_shared<LoopChoice>(rt->workers());
  for (std::size_t i = 0; i < fds.size(); ++i) {
    Workers& workers = rt->workers();
    EventLoop& loop = workers.loopAt(i);
    // The run holds its accept loops, which only look it up: a run dropped unstopped is freed.
    std::weak_ptr<TaskRuntime> run = rt;
    auto accept = std::make_shared<AcceptLoop>(
        loop, fds[i],
        [run, &loop, &workers, i, choice](int fd, const sockaddr_storage& peer, socklen_t length) {
          const std::size_t at = choice->pick(i);
          if (at == i) return serveAccepted(run, loop, fd, peer, length);
          handOver(run, workers.loopAt(at), at, choice, fd, peer, length);
        },
        [run] {
          if (auto rt = run.lock()) rt->loopEnded(true);
        });
    rt->loopStarted(true);
    rt->keepListener([&loop, accept](std::function<void()> closed) {
      loop.post([accept, closed] {
        accept->close();
        if (closed) closed();
      });
    });
    // Registered on its own loop's thread, like everything the loop watches.
    loop.post([accept] {
      if (accept->start() != 0) accept->close();
    });
  }
  return std::nullopt;
}

}  // namespace pf
