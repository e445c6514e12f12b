// Windows: the UDP side on Asio's completion ports, one coroutine per listener and per session.
#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/error_text.h"
#include "common/per_thread.h"
#include "common/text.h"
#include "forward/client_cap_gate.h"
#include "forward/access/access_gate.h"
#include "forward/closing_ports.h"
#include "forward/udp/datagram_batch.h"
#include "forward/rate_limiter.h"
#include "forward/slots.h"
#include "forward/loop/socket_wait.h"
#include "forward/udp/udp_forwarder.h"
#include "forward/udp/udp_proxy_head.h"
#include "forward/udp/udp_serving.h"
#include "forward/upstream/target_loads.h"

namespace pf {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

// One client address's session: its own socket connected to the chosen target.
struct UDPSession {
  explicit UDPSession(udp::socket socket) : conn(std::move(socket)) {}
  udp::socket conn;
  udp::endpoint client;
  std::string clientText;
  // The PROXY header ahead of every datagram to the target; empty: none.
  std::string proxyHead;
  SteadyClock::time_point lastActive;
  SteadyClock::time_point createTime;
  ClientHold place;  // under the task's per-client cap
  // Its target's count of open sessions, given back as the session ends or goes.
  TargetLoad load;
};

// State of one listener, shared by its receive loop, its cleaner and its sessions' reply
// coroutines. They all run on the socket's executor, so there is no lock; code elsewhere has to
// post to that executor, as closeUdpShard does.
struct UdpShard {
  explicit UdpShard(asio::io_context& io) : socket(io), cleaner(io) {}
  udp::socket socket;
  asio::steady_timer cleaner;
  // Keyed by the client's address text. The reply coroutine holds a second reference, so erasing
  // an entry does not destroy a session still in use.
  std::unordered_map<std::string, std::shared_ptr<UDPSession>> sessions;
  std::unique_ptr<std::byte[]> scratch;  // receive batch, made on the first datagram
};

namespace {

bool wouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

std::string endpointText(const udp::endpoint& e) { return udpClientText(e.data(), e.size()); }

void logCoroutineFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    fmt::print(stderr, "[ERROR] UDP relay failed: {}\n", ex.what());
  }
}

// Passed by value into the long-running coroutines, so that the runtime and the shard outlive
// every suspension.
struct UdpContext {
  std::shared_ptr<TaskRuntime> rt;
  std::shared_ptr<UdpShard> shard;
};

void endSession(UdpContext& ctx, const std::shared_ptr<UDPSession>& session) {
  error_code ignored;
  session->conn.close(ignored);
  session->load.release();
  auto it = ctx.shard->sessions.find(session->clientText);
  if (it != ctx.shard->sessions.end() && it->second == session) ctx.shard->sessions.erase(it);
  noteSessionEnded(*ctx.rt, session->clientText, session->createTime);
  session->place.release();
}

// Sends one datagram on `socket`, waiting for room when its buffer is full.
template <typename SendFn>
asio::awaitable<error_code> sendDatagram(udp::socket& socket, SendFn send) {
  for (;;) {
    error_code ec;
    // `send` may run several times, so it must be repeatable and its bytes must stay valid until
    // this coroutine returns.
    send(ec);
    if (!wouldBlock(ec)) co_return ec;
    auto [wec] = co_await socket.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return wec;
  }
}

// Replies of the target go back to the client from the listening socket.
asio::awaitable<void> handleUDPResponse(UdpContext ctx, std::shared_ptr<UDPSession> session) {
  const Duration timeout = ctx.rt->config().udpReadTimeout;
  RateLimiter* const taskLimiter = ctx.rt->config().rateLimiter.get();
  auto& scratch = perThread([] { return std::vector<std::byte>(kMaxDatagram); });
  std::vector<std::byte> owned;
  auto expiry = SteadyClock::now() + timeout;
  for (;;) {
    if (ctx.rt->cancelled()) break;
    error_code ec;
    std::size_t n = session->conn.receive(asio::buffer(scratch), 0, ec);
    if (wouldBlock(ec)) {
      // Only replies renew the deadline; the client's datagrams do not.
      auto left = std::chrono::duration_cast<Duration>(expiry - SteadyClock::now());
      error_code wec = left <= Duration::zero()
                           ? error_code(asio::error::timed_out)
                           : co_await waitReady(session->conn, udp::socket::wait_read, left);
      if (wec == asio::error::timed_out) {
        noteSessionTimedOut(*ctx.rt, session->clientText);
        break;
      }
      if (wec) {
        noteReplyReadFailed(*ctx.rt, wec);
        break;
      }
      continue;
    }
    if (ec) {
      noteReplyReadFailed(*ctx.rt, ec);
      break;
    }
    session->lastActive = SteadyClock::now();
    expiry = session->lastActive + timeout;
    const std::byte* data = scratch.data();
    if (RateLimiter* limiter = activeLimiter(taskLimiter)) {
      // The scratch buffer is shared by every session of this thread: keep a copy across the wait.
      owned.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
      data = owned.data();
      co_await limiter->wait(static_cast<std::int64_t>(n));
    }
    std::size_t sent = 0;
    error_code sec;
    sent = ctx.shard->socket.send_to(asio::buffer(data, n), session->client, 0, sec);
    if (wouldBlock(sec)) {
      if (data == scratch.data()) {
        owned.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
        data = owned.data();
      }
      sec = co_await sendDatagram(ctx.shard->socket, [&](error_code& e) {
        sent = ctx.shard->socket.send_to(asio::buffer(data, n), session->client, 0, e);
      });
    }
    if (sec) {
      noteWriteBackFailed(*ctx.rt, sec);
      break;
    }
    ctx.rt->traffic()->BytesSent.fetch_add(static_cast<std::int64_t>(sent), std::memory_order_relaxed);
  }
  endSession(ctx, session);
}

asio::awaitable<void> cleanSessions(UdpContext ctx) {
  // The reply loop normally gives up after one time-out without a reply, so this sweep is for
  // sessions held up elsewhere, such as in a limiter or send wait. With a 30 s time-out the limit
  // is 60 s, and the 30 s period means removal within about 90 s of the last activity.
  const Duration idleLimit = 2 * ctx.rt->config().udpReadTimeout;
  for (;;) {
    ctx.shard->cleaner.expires_after(kUdpCleanerPeriod);
    auto [ec] = co_await ctx.shard->cleaner.async_wait(asio::as_tuple(asio::use_awaitable));
    // The socket is checked too, because a cancel that comes while the timer is not being waited
    // on leaves no error behind.
    if (ec || ctx.rt->cancelled() || !ctx.shard->socket.is_open()) co_return;
    auto now = SteadyClock::now();
    int expired = 0;
    for (auto it = ctx.shard->sessions.begin(); it != ctx.shard->sessions.end();) {
      if (now - it->second->lastActive > idleLimit) {
        error_code ignored;
        // Closing wakes the reply coroutine, which then releases the slot; releasing it here as
        // well would count it twice.
        it->second->conn.close(ignored);
        it = ctx.shard->sessions.erase(it);
        ++expired;
      } else {
        ++it;
      }
    }
    noteSessionsExpired(*ctx.rt, expired);
  }
}

// The session of `key` when there is one, with the bookkeeping of a datagram that reuses it.
std::shared_ptr<UDPSession> reuseSession(UdpContext& ctx, const std::string& key) {
  auto it = ctx.shard->sessions.find(key);
  if (it == ctx.shard->sessions.end()) return nullptr;
  // Protects the session from the idle sweep only; the reply deadline stays where it was.
  it->second->lastActive = SteadyClock::now();
  noteSessionReused(*ctx.rt, key);
  return it->second;
}

// Used after a failed send to the target. The slot is left to the reply coroutine, and the
// client's next datagram dials a new session.
void dropSession(UdpContext& ctx, const std::shared_ptr<UDPSession>& session, const error_code& ec) {
  noteTargetWriteFailed(*ctx.rt, ec);
  error_code ignored;
  session->conn.close(ignored);
  auto it = ctx.shard->sessions.find(session->clientText);
  if (it != ctx.shard->sessions.end() && it->second == session) ctx.shard->sessions.erase(it);
}

// One datagram from a client (already counted): find or make its session, then send it to the target.
asio::awaitable<void> forwardDatagram(UdpContext& ctx, const udp::endpoint& from, const std::string& key,
                                      const std::byte* data, std::size_t n,
                                      std::shared_ptr<UDPSession> session = nullptr) {
  TaskRuntime& rt = *ctx.rt;
  if (!session) session = reuseSession(ctx, key);
  if (!session) {
    // Only a new client is checked: the sessions the list had admitted stay.
    if (refusedByAccess(ctx.rt, from.data())) co_return;
    // Dropped before the slot: a client at its address's cap takes none.
    ClientHold place;
    if (!passesClientCap(rt, from.data(), from.size(), place)) co_return;
    if (!tryAcquireSlot(*rt.traffic(), rt.config().maxConns, rt.connections(), false)) {
      noteNewClientRefused(rt);
      co_return;
    }
    TargetLoad load;
    auto dialed = co_await dialWithRotationUdp(*rt.traffic(), rt.config().targets, ctx.shard->socket.get_executor(),
                                              rt.config().udpPolicy, [&] { return !ctx.shard->socket.is_open(); },
                                              from.address(), &load);
    if (!dialed) {
      noteDialFailed(rt, *dialed.error);
      releaseSlot(*rt.traffic(), rt.connections(), false);
      co_return;
    }
    if (!ctx.shard->socket.is_open()) {  // stopped while dialling
      releaseSlot(*rt.traffic(), rt.connections(), false);
      co_return;
    }
    // Read once per session: an edit of the task's PROXY choice applies from the next client on.
    UdpProxyHead head = udpProxyHeadFor(rt, from);
    if (!head.failure.empty()) {
      rt.log(head.failure);
      releaseSlot(*rt.traffic(), rt.connections(), false);
      co_return;
    }
    session = std::make_shared<UDPSession>(std::move(*dialed.socket));
    session->proxyHead = std::move(head.header);
    session->load = std::move(load);
    error_code ignored;
    session->conn.non_blocking(true, ignored);
    session->conn.set_option(asio::socket_base::receive_buffer_size(kUdpSocketBuffer), ignored);
    session->client = from;
    session->clientText = key;
    session->place = std::move(place);
    session->createTime = session->lastActive = SteadyClock::now();
    ctx.shard->sessions[key] = session;
    noteSessionCreated(rt, key);
    asio::co_spawn(ctx.shard->socket.get_executor(), handleUDPResponse(ctx, session), logCoroutineFailure);
  }
  if (!session->proxyHead.empty() && !fitsWithHeader(rt, session->proxyHead, n)) co_return;
  if (RateLimiter* limiter = activeLimiter(rt.config().rateLimiter.get())) {
    co_await limiter->wait(static_cast<std::int64_t>(n));
  }
  const std::array<asio::const_buffer, 2> parts{asio::buffer(session->proxyHead), asio::buffer(data, n)};
  error_code ec = co_await sendDatagram(session->conn, [&](error_code& e) { session->conn.send(parts, 0, e); });
  if (ec) dropSession(ctx, session, ec);
}

// Datagrams of one client, already counted, waiting to go to its session in one system call.
struct SendBatch {
  std::shared_ptr<UDPSession> session;
  // Views into the shard's receive buffer, not copies.
  std::array<asio::const_buffer, kBatch> datagrams{};
  std::size_t count = 0;

  // There is no bounds check: receiveLoop empties the batch after each receive, and a receive
  // yields at most kBatch datagrams.
  void add(const std::byte* data, std::size_t n) { datagrams[count++] = asio::const_buffer(data, n); }
};

// Sends the batch in one go where the system can; what the socket does not take at once goes
// one by one.
asio::awaitable<void> flushBatch(UdpContext& ctx, SendBatch& batch) {
  // Session and count are taken out before anything can suspend or fail, so the batch is empty for
  // its next user on every return path.
  auto session = std::move(batch.session);
  const std::size_t count = std::exchange(batch.count, 0);
  error_code ec;
  const std::size_t sent = sendWithoutWaiting(session->conn, batch.datagrams, count, ec);
  if (ec) {
    dropSession(ctx, session, ec);
    co_return;
  }
  // If 3 of 5 datagrams were taken, this sends those at index 3 and 4, keeping their order.
  for (std::size_t i = sent; i < count; ++i) {
    const asio::const_buffer part = batch.datagrams[i];
    error_code sec = co_await sendDatagram(session->conn, [&](error_code& e) { session->conn.send(part, 0, e); });
    if (sec) {
      dropSession(ctx, session, sec);
      co_return;
    }
  }
}

void reportReadError(UdpContext& ctx, const error_code& ec) { noteReceiveEnded(*ctx.rt, ec); }

asio::awaitable<void> receiveLoop(UdpContext ctx) {
  auto& shard = *ctx.shard;
  ReceivedBatch received;
  SendBatch batch;
  udp::endpoint lastFrom;
  std::string lastKey;
  for (;;) {
    // Made on the first datagram and left uninitialised: an idle task holds no receive memory.
    if (!shard.scratch) {
      // Readiness is reported as edges: look for a waiting datagram before waiting for the next one.
      if (datagramWaiting(shard.socket)) {
        shard.scratch.reset(new std::byte[kMaxDatagram * kBatch]);
        continue;
      }
      auto [ec] = co_await shard.socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        reportReadError(ctx, ec);
        break;
      }
      shard.scratch.reset(new std::byte[kMaxDatagram * kBatch]);
    }
    error_code rec;
    const std::size_t count = receiveWaiting(shard.socket, shard.scratch.get(), received, rec);
    if (rec) {
      reportReadError(ctx, rec);
      break;
    }
    if (count == 0) {
      auto [ec] = co_await shard.socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        reportReadError(ctx, ec);
        break;
      }
      continue;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const udp::endpoint& from = received.from[i];
      // A burst usually comes from one client: its address text is made once.
      if (from != lastFrom || lastKey.empty()) {
        lastFrom = from;
        lastKey = endpointText(from);
      }
      const std::byte* data = shard.scratch.get() + i * kMaxDatagram;
      const std::size_t n = received.size[i];
      ctx.rt->traffic()->BytesRecv.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
      auto session = reuseSession(ctx, lastKey);
      // Datagrams for an existing session go out together; a limiter paces them one by one, and
      // those that carry a PROXY header go one by one too.
      if (session && !activeLimiter(ctx.rt->config().rateLimiter.get()) && session->proxyHead.empty()) {
        if (batch.count > 0 && batch.session != session) co_await flushBatch(ctx, batch);
        batch.session = std::move(session);
        batch.add(data, n);
        continue;
      }
      if (batch.count > 0) co_await flushBatch(ctx, batch);
      co_await forwardDatagram(ctx, from, lastKey, data, n, std::move(session));
    }
    // The batch points into the receive buffer: it goes out before the next receive.
    if (batch.count > 0) co_await flushBatch(ctx, batch);
  }
  shard.cleaner.cancel();
  for (auto& [key, session] : shard.sessions) {
    error_code ignored;
    session->conn.close(ignored);
  }
  shard.sessions.clear();
}

}  // namespace

void closeUdpShard(const std::shared_ptr<UdpShard>& shard, std::uint16_t port) {
  // Marked on the caller's thread before the post, so a new start on this port already sees it as
  // closing and waits in checkUdpPortFree.
  ClosingPorts::begin(port);
  asio::post(shard->socket.get_executor(), [shard, port] {
    error_code ignored;
    shard->socket.close(ignored);
    shard->cleaner.cancel();
    ClosingPorts::end(port);
  });
}

Failure startUDPForwarder(const std::shared_ptr<TaskRuntime>& rt) {
  const std::string address = "0.0.0.0:" + rt->config().listenPort;
  auto port = parsePort(rt->config().listenPort);
  if (!port) return fmt::format("listen udp {}: invalid port", address);
  if (auto taken = checkUdpPortFree(address, *port)) return taken;
  std::vector<std::shared_ptr<UdpShard>> shards;
  const std::size_t listeners = udpListenerCount(rt->workers().size());
  for (std::size_t i = 0; i < listeners; ++i) {
    auto shard = std::make_shared<UdpShard>(rt->workers().at(i));
    error_code ec;
    shard->socket.open(udp::v4(), ec);
    // Sharing has to be set before the bind to take effect, as each listener binds the same port.
    if (!ec) shareListenPort(shard->socket, ec);
    if (!ec) shard->socket.bind(udp::endpoint(asio::ip::address_v4::any(), *port), ec);
    if (ec) {
      for (auto& s : shards) s->socket.close(ec);
      return listenErrorText("udp", address, "bind", ec);
    }
    shard->socket.non_blocking(true, ec);
    askForReceiveBuffer(shard->socket, kUdpSocketBuffer);
    shard->socket.set_option(asio::socket_base::send_buffer_size(kUdpSocketBuffer), ec);
    // For port 0 the system picks one at the first bind, say 50123, and the later shards then bind
    // 50123 as well.
    if (*port == 0) port = shard->socket.local_endpoint(ec).port();
    shards.push_back(std::move(shard));
  }
  // The runtime learns of the shards only after all of them are bound, so a failed start leaves
  // none behind in it.
  for (auto& shard : shards) rt->keepUdpShard(shard);
  rt->setPort(*port);
  for (auto& shard : shards) {
    UdpContext ctx{rt, shard};
    // Counted before the spawn so that the end can never be noted before the start. The completion
    // handler runs after an exception too, which keeps the count balanced; the cleaner is not
    // counted.
    rt->loopStarted(false);
    asio::co_spawn(shard->socket.get_executor(), cleanSessions(ctx), logCoroutineFailure);
    asio::co_spawn(shard->socket.get_executor(), receiveLoop(ctx), [rt](std::exception_ptr e) {
      logCoroutineFailure(e);
      rt->loopEnded(false);
    });
  }
  return std::nullopt;
}

sock::Handle udpListenerHandle(const UdpShard& shard) {
  // native_handle() is not a const member in Asio; the cast only reads the handle.
  return const_cast<udp::socket&>(shard.socket).native_handle();
}

}  // namespace pf
