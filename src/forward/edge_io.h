#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define PF_EDGE_IO_EPOLL 1
#include <boost/asio/detail/reactor_op.hpp>
#else
#include <boost/asio/cancellation_signal.hpp>
#endif

namespace pf {

// Reads for the relay's hot path, driven by Asio's epoll reactor itself.
//
// Asio's reads do not trust a short read: the next read always tries the socket once more
// and finds it empty, one wasted system call per message and direction. A readiness wait
// is no way out, since Asio re-arms epoll with a system call for every one. The reactor
// does have a notion of "drained until the next edge"; these reads set it after a short
// read, as event-driven proxies do, but only where the peer's end of stream is reported
// too (EPOLLRDHUP): data and end of stream arriving together would otherwise leave the end
// unseen.
//
// The operation lives inside its owner (one per direction), so a pending read allocates
// nothing. Everything here must run on the socket's own worker thread.
class EdgeRead
#ifdef PF_EDGE_IO_EPOLL
    : private boost::asio::detail::reactor_op
#endif
{
 public:
  // Runs on the socket's worker: n bytes landed, or ec (eof at end of stream,
  // operation_aborted when cancelled or closed).
  using Handler = void (*)(void* context, const boost::system::error_code& ec, std::size_t n);

  EdgeRead();
  ~EdgeRead();
  EdgeRead(const EdgeRead&) = delete;
  EdgeRead& operator=(const EdgeRead&) = delete;

  // Reads at most `size` bytes into `data` as soon as the socket has some. `keepAlive`
  // (the owner) is held until the handler has run or the worker is destroyed.
  void read(boost::asio::ip::tcp::socket& socket, void* data, std::size_t size, Handler handler,
            void* context, std::shared_ptr<void> keepAlive);
  // Completes, without reading, once a listener may have a connection waiting. Meant to
  // follow an accept that found none, after edgeMarkDrained.
  void waitReadable(boost::asio::ip::tcp::acceptor& listener, Handler handler, void* context,
                    std::shared_ptr<void> keepAlive);
  // Ends a pending read or wait with operation_aborted; other operations on the socket go on.
  void cancel();
  bool pending() const { return pending_; }
  // Whether the last read came back short and proved the socket drained: the next read
  // then waits for an edge without trying first.
  bool drained() const { return drained_; }
  // Whether the last read came back short while the reactor had already seen the peer's end
  // of stream: everything before the end has been read, so the next read would return 0.
  bool endFollows() const { return endFollows_; }

 private:
  void setHandler(Handler handler, void* context, std::shared_ptr<void> keepAlive);
  // Hands a result to the handler; the owner stays alive until the handler has run.
  void deliver(const boost::system::error_code& ec, std::size_t n);

  void* context_ = nullptr;
  Handler handler_ = nullptr;
  std::shared_ptr<void> keepAlive_;
  bool pending_ = false;
  bool drained_ = false;
  bool endFollows_ = false;
#ifdef PF_EDGE_IO_EPOLL
  static status perform(reactor_op* base);
  static void complete(void* owner, boost::asio::detail::operation* base,
                       const boost::system::error_code&, std::size_t);
  void start(void* impl, int fd, const boost::asio::any_io_executor& executor);

  void* impl_ = nullptr;  // the socket's reactor registration
  void* data_ = nullptr;  // null: a readiness wait
  std::size_t size_ = 0;
  int fd_ = -1;
  // Set while the reactor tries the read at once, before any wait: its last harvest may
  // then be older than this registration of the descriptor.
  bool speculative_ = false;
#else
  boost::asio::cancellation_signal cancel_;
#endif
};

// The next read of `socket` waits for the next readiness edge instead of trying first.
// Only right after a read found the socket empty (EAGAIN), in the same handler, or
// before the socket is connected: an edge that came in between would be lost.
void edgeMarkDrained(boost::asio::ip::tcp::socket& socket);
void edgeMarkDrained(boost::asio::ip::tcp::acceptor& listener);
// After one of our own reads came back short: whether that proves the socket drained
// (the peer's end of stream is watched and not yet reported), and if so marks it drained.
// Otherwise the end of stream may be waiting behind the data: read on until EAGAIN or 0.
bool edgeShortReadDrains(boost::asio::ip::tcp::socket& socket);
// Whether the reactor's last wake-up for the socket reported an error or hang-up (always
// true where that cannot be known): a connect wait that ended without one has succeeded.
bool edgeLastWakeShowedError(boost::asio::ip::tcp::socket& socket);

// Has the reactor report the peer's end of stream (one epoll_ctl), which lets short reads
// count as drained. Adopted sockets have it already.
void edgeWatchPeerClose(boost::asio::ip::tcp::socket& socket);
bool edgePeerCloseWatched(boost::asio::ip::tcp::socket& socket);

// For a listening socket that several workers wait on, each through its own descriptor:
// a waiting client then wakes one of them rather than all (EPOLLEXCLUSIVE). Call before
// the first wait; the reactor must not re-arm the socket afterwards, which EdgeRead's
// waits never do.
void edgeWakeOneWaiter(boost::asio::ip::tcp::acceptor& listener);

// Takes over a fresh non-blocking descriptor that nothing else shares (made with
// SOCK_NONBLOCK | SOCK_CLOEXEC): Asio then needs no call to make it non-blocking, and
// none to unregister it on close, which the kernel does itself. The peer's end of stream
// is watched from the start, in the same system call as the registration.
void edgeAdopt(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol,
               boost::asio::ip::tcp::socket::native_handle_type fd, boost::system::error_code& ec);

}  // namespace pf
