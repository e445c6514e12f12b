/*
 * Keeps idle TCP connections to one target in a first-in, first-out queue and counts those handed
 * out. Connections are probed when they leave the queue and again before they enter it. idleMu_
 * guards the queue and idleClosed_, while closed_ and activeConns_ are atomics used outside it. A
 * connection counted on its way out must come back once through Put() or putHandle(), or the
 * active count drifts.
 */
#include "forward/upstream/conn_pool.h"

#include <utility>

#include "forward/loop/socket_calls.h"

namespace pf {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::int64_t kDefaultPoolSize = 10;
// Interrupted probes are retried a few times before the connection counts as dead.
constexpr int kProbeAttempts = 4;

void closeFd(sock::Handle fd) { sock::closeHandle(fd); }

}  // namespace

ConnPool::ConnPool(std::string targetAddr, std::int64_t poolSize, Duration dialTimeout, std::uint16_t ownPort)
    : targetAddr_(std::move(targetAddr)),
      poolSize_(poolSize < 1 ? kDefaultPoolSize : poolSize),
      dialTimeout_(dialTimeout),
      ownPort_(ownPort) {}

ConnPool::~ConnPool() { Close(); }

asio::awaitable<TcpDial> ConnPool::Get(asio::any_io_executor executor) {
  if (closed_.load()) {
    TcpDial failed;
    failed.error = "connection pool is closed";
    co_return failed;
  }
  if (auto fd = takeIdle()) {
    if (isConnAlive(*fd)) {
      if (auto socket = adoptFd(executor, *fd)) {
        activeConns_.fetch_add(1);
        TcpDial reused;
        reused.socket.emplace(std::move(*socket));
        co_return reused;
      }
    } else {
      closeFd(*fd);
    }
  }
  // Reached when no idle connection was there, or when the one taken was dead or could not be
  // adopted; its descriptor is closed by then. A failed dial is not counted, so nothing is handed
  // back for it.
  auto dialled = co_await dialTcp(executor, targetAddr_, dialTimeout_, ownPort_);
  if (dialled) activeConns_.fetch_add(1);
  co_return dialled;
}

void ConnPool::Put(tcp::socket socket) {
  boost::system::error_code ignored;
  if (!socket.is_open() || closed_.load()) {
    socket.close(ignored);
    putHandle(sock::kNoHandle);
    return;
  }
  // Detach from the caller's io_context so that any other loop can adopt the descriptor.
  sock::Handle fd = socket.release(ignored);
  if (fd == sock::kNoHandle) socket.close(ignored);
  putHandle(fd);
}

void ConnPool::putHandle(sock::Handle fd) {
  // Counted down even for kNoHandle, because the connection was counted when it went out.
  activeConns_.fetch_sub(1);
  if (fd == sock::kNoHandle) return;
  // offerIdle() comes last: once it succeeds, another thread may already have taken fd. The
  // closed_ test is only a short cut; idleClosed_, read under the lock, settles a race with
  // Close().
  if (!closed_.load() && isConnAlive(fd) && offerIdle(fd)) return;
  closeFd(fd);
}

std::optional<sock::Handle> ConnPool::takeIdleAlive() {
  if (closed_.load()) return std::nullopt;
  auto fd = takeIdle();
  if (!fd) return std::nullopt;
  if (!isConnAlive(*fd)) {
    closeFd(*fd);
    return std::nullopt;
  }
  activeConns_.fetch_add(1);
  return fd;
}

void ConnPool::Close() {
  std::lock_guard closeLock(closeMu_);
  // The first caller does the work, and closeMu_ makes a second one wait until the descriptors are
  // closed.
  if (closed_.exchange(true)) return;
  std::deque<sock::Handle> leftovers;
  {
    std::lock_guard lock(idleMu_);
    idleClosed_ = true;
    // Swapped out so that the closing happens without idleMu_. As idleClosed_ is set under the
    // same lock, nothing can be queued after the swap.
    leftovers.swap(idleConns_);
  }
  for (sock::Handle fd : leftovers) closeFd(fd);
}

ConnPool::Stats ConnPool::stats() const {
  std::lock_guard lock(idleMu_);
  return Stats{static_cast<std::int64_t>(idleConns_.size()), activeConns_.load()};
}

bool ConnPool::isConnAlive(sock::Handle fd) {
  if (fd == sock::kNoHandle) return false;
#ifdef _WIN32
  // Windows has no per-call flag: the probe must find the socket non-blocking.
  u_long nonBlocking = 1;
  if (::ioctlsocket(fd, FIONBIO, &nonBlocking) != 0) return false;
#endif
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    // Peeked, not read: a target that speaks first (a greeting, a push, a late answer) must
    // not lose its first byte to the probe; the byte reaches the next client.
    char byte = 0;
    long n = sock::tryRecv(fd, &byte, 1, true);
    if (n > 0) return true;
    // Zero bytes means that the peer has ended its side, whereas an empty but open connection
    // reports would-block below.
    if (n == 0) return false;
    const int error = sock::lastError();
    if (sock::wouldBlock(error)) return true;
    if (!sock::interrupted(error)) return false;
  }
  return false;
}

bool ConnPool::offerIdle(sock::Handle fd) {
  std::lock_guard lock(idleMu_);
  if (idleClosed_ || static_cast<std::int64_t>(idleConns_.size()) >= poolSize_) return false;
  idleConns_.push_back(fd);
  return true;
}

std::optional<sock::Handle> ConnPool::takeIdle() {
  std::lock_guard lock(idleMu_);
  if (idleClosed_ || idleConns_.empty()) return std::nullopt;
  sock::Handle fd = idleConns_.front();
  idleConns_.pop_front();
  return fd;
}

// getsockname() supplies the address family that assign() needs, since a bare descriptor does not
// carry it along. Until assign() succeeds the socket does not own fd, so both failure paths close
// it here.
std::optional<tcp::socket> ConnPool::adoptFd(const asio::any_io_executor& executor, sock::Handle fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    closeFd(fd);
    return std::nullopt;
  }
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    closeFd(fd);
    return std::nullopt;
  }
  return socket;
}

}  // namespace pf
