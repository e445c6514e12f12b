#include "forward/edge_io.h"

#include <cerrno>

#ifdef PF_EDGE_IO_EPOLL
#include <sys/epoll.h>
#include <sys/socket.h>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/reactive_socket_service.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#else
#include <boost/asio/bind_cancellation_slot.hpp>
#endif

namespace pf {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

void EdgeRead::setHandler(Handler handler, void* context, std::shared_ptr<void> keepAlive) {
  handler_ = handler;
  context_ = context;
  keepAlive_ = std::move(keepAlive);
}

void EdgeRead::deliver(const error_code& ec, std::size_t n) {
  // The owner may hold the last reference to this object's memory: keep it until the end.
  std::shared_ptr<void> keepAlive = std::move(keepAlive_);
  pending_ = false;
  handler_(context_, ec, n);
}

#ifdef PF_EDGE_IO_EPOLL

namespace {

namespace detail = asio::detail;
using State = detail::epoll_reactor::descriptor_state;
using Impl = detail::reactive_socket_service_base::base_implementation_type;
using SocketObject = detail::io_object_impl<detail::reactive_socket_service<tcp>, asio::any_io_executor>;

// Asio keeps the reactor's per-socket state private. An explicit instantiation may name
// private members, which hands out pointers to exactly the members needed here, checked by
// the compiler against the Boost version in use.
template <typename Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type member(Tag) { return Member; }
};

#define PF_EXPOSE(Tag, Type, Member)           \
  struct Tag {                                 \
    using type = Type;                         \
    friend type member(Tag);                   \
  };                                           \
  template struct Expose<Tag, Member>

PF_EXPOSE(SocketImpl, SocketObject asio::basic_socket<tcp>::*, &asio::basic_socket<tcp>::impl_);
PF_EXPOSE(AcceptorImpl, SocketObject asio::basic_socket_acceptor<tcp>::*,
          &asio::basic_socket_acceptor<tcp>::impl_);
PF_EXPOSE(TrySpeculative, bool (State::*)[detail::epoll_reactor::max_ops], &State::try_speculative_);
PF_EXPOSE(Registered, std::uint32_t State::*, &State::registered_events_);
PF_EXPOSE(StateMutex, detail::conditionally_enabled_mutex State::*, &State::mutex_);
PF_EXPOSE(StateReactor, detail::epoll_reactor* State::*, &State::reactor_);
PF_EXPOSE(LastEvents, unsigned int detail::scheduler_operation::*, &detail::scheduler_operation::task_result_);
PF_EXPOSE(EpollFd, int detail::epoll_reactor::*, &detail::epoll_reactor::epoll_fd_);
PF_EXPOSE(StateFd, int State::*, &State::descriptor_);
PF_EXPOSE(StateShutdown, bool State::*, &State::shutdown_);
PF_EXPOSE(AllocateState, State* (detail::epoll_reactor::*)(), &detail::epoll_reactor::allocate_descriptor_state);
PF_EXPOSE(FreeState, void (detail::epoll_reactor::*)(State*), &detail::epoll_reactor::free_descriptor_state);

#undef PF_EXPOSE

detail::reactive_socket_service<tcp>::implementation_type& fullImplOf(tcp::socket& socket) {
  return (socket.*member(SocketImpl())).get_implementation();
}
Impl& implOf(tcp::socket& socket) { return fullImplOf(socket); }
Impl& implOf(tcp::acceptor& listener) {
  return (listener.*member(AcceptorImpl())).get_implementation();
}

// The events of the reactor's last harvest for this socket. The state derives privately
// from the operation type; a C-style cast is the one conversion allowed to reach it.
unsigned lastEvents(State* state) {
  return ((detail::scheduler_operation*)state)->*member(LastEvents());
}

// A short read proves the socket drained only when the reactor reports the peer's end of
// stream and its last harvest did not: an end of stream that arrives later brings an edge.
bool shortReadDrains(State* state) {
  return (state->*member(Registered()) & EPOLLRDHUP) != 0 &&
         (lastEvents(state) & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0;
}

// Read from within the reactor's own harvest of the socket: the end of stream it reports
// came before the read, so a short read took everything before it. Urgent data (which
// stops a read early) and errors leave it to the next read.
bool endReportedBeforeRead(State* state) {
  return (lastEvents(state) & (EPOLLRDHUP | EPOLLPRI | EPOLLERR)) == EPOLLRDHUP;
}

void markDrained(Impl& impl) {
  State* state = impl.reactor_data_;
  if (!state || (state->*member(Registered())) == 0) return;
  detail::conditionally_enabled_mutex::scoped_lock lock(state->*member(StateMutex()));
  (state->*member(TrySpeculative()))[detail::epoll_reactor::read_op] = false;
}

}  // namespace

EdgeRead::EdgeRead() : reactor_op(error_code(), &EdgeRead::perform, &EdgeRead::complete) {}

EdgeRead::~EdgeRead() = default;

void EdgeRead::read(tcp::socket& socket, void* data, std::size_t size, Handler handler, void* context,
                    std::shared_ptr<void> keepAlive) {
  setHandler(handler, context, std::move(keepAlive));
  data_ = data;
  size_ = size;
  start(&implOf(socket), socket.native_handle(), socket.get_executor());
}

void EdgeRead::waitReadable(tcp::acceptor& listener, Handler handler, void* context,
                            std::shared_ptr<void> keepAlive) {
  setHandler(handler, context, std::move(keepAlive));
  data_ = nullptr;
  size_ = 0;
  start(&implOf(listener), listener.native_handle(), listener.get_executor());
}

void EdgeRead::start(void* impl, int fd, const asio::any_io_executor& executor) {
  Impl& socket = *static_cast<Impl*>(impl);
  impl_ = impl;
  fd_ = fd;
  ec_ = error_code();
  bytes_transferred_ = 0;
  cancellation_key_ = this;
  pending_ = true;
  drained_ = false;
  endFollows_ = false;
  State* state = socket.reactor_data_;
  // A closed socket has no state: the reactor then answers bad_descriptor through the queue.
  detail::epoll_reactor* reactor =
      state ? state->*member(StateReactor()) : &asio::use_service<detail::epoll_reactor>(
                      asio::query(executor, asio::execution::context));
  // Asio's own socket operations make the socket non-blocking on first use in the same way.
  if (state && !(socket.state_ & detail::socket_ops::internal_non_blocking)) {
    error_code ec;
    detail::socket_ops::set_internal_non_blocking(socket.socket_, socket.state_, true, ec);
  }
  speculative_ = true;
  reactor->start_op(detail::epoll_reactor::read_op, fd, socket.reactor_data_, this, true, true);
  speculative_ = false;
}

void EdgeRead::cancel() {
  if (!pending_ || !impl_) return;
  Impl& socket = *static_cast<Impl*>(impl_);
  State* state = socket.reactor_data_;
  if (!state) return;  // closing has cancelled it already
  (state->*member(StateReactor()))
      ->cancel_ops_by_key(fd_, socket.reactor_data_, detail::epoll_reactor::read_op, this);
}

detail::reactor_op::status EdgeRead::perform(reactor_op* base) {
  auto* self = static_cast<EdgeRead*>(base);
  if (!self->data_) return done;
  for (;;) {
    ssize_t n = ::recv(self->fd_, self->data_, self->size_, MSG_DONTWAIT);
    if (n > 0) {
      self->bytes_transferred_ = static_cast<std::size_t>(n);
      State* state = static_cast<Impl*>(self->impl_)->reactor_data_;
      const bool shortRead = static_cast<std::size_t>(n) < self->size_ && state;
      self->drained_ = shortRead && shortReadDrains(state);
      self->endFollows_ = shortRead && !self->drained_ && !self->speculative_ && endReportedBeforeRead(state);
      return self->drained_ ? done_and_exhausted : done;
    }
    if (n == 0) {
      self->ec_ = asio::error::eof;
      return done_and_exhausted;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
    self->ec_ = error_code(errno, asio::error::get_system_category());
    return done;
  }
}

void EdgeRead::complete(void* owner, detail::operation* base, const error_code&, std::size_t) {
  auto* self = static_cast<EdgeRead*>(static_cast<reactor_op*>(base));
  if (owner) {
    self->deliver(self->ec_, self->bytes_transferred_);
  } else {
    // The worker is being destroyed: release the owner without calling back. It may hold
    // the last reference to this operation's memory, so nothing may follow.
    self->pending_ = false;
    std::shared_ptr<void> keepAlive = std::move(self->keepAlive_);
  }
}

void edgeMarkDrained(tcp::socket& socket) { markDrained(implOf(socket)); }
void edgeMarkDrained(tcp::acceptor& listener) { markDrained(implOf(listener)); }

bool edgeShortReadDrains(tcp::socket& socket) {
  Impl& impl = implOf(socket);
  if (!impl.reactor_data_ || !shortReadDrains(impl.reactor_data_)) return false;
  markDrained(impl);
  return true;
}

bool edgeLastWakeShowedError(tcp::socket& socket) {
  State* state = implOf(socket).reactor_data_;
  return !state || (lastEvents(state) & (EPOLLERR | EPOLLHUP)) != 0;
}

bool edgePeerCloseWatched(tcp::socket& socket) {
  State* state = implOf(socket).reactor_data_;
  return state && (state->*member(Registered()) & EPOLLRDHUP) != 0;
}

void edgeWatchPeerClose(tcp::socket& socket) {
  Impl& impl = implOf(socket);
  State* state = impl.reactor_data_;
  if (!state) return;
  detail::conditionally_enabled_mutex::scoped_lock lock(state->*member(StateMutex()));
  std::uint32_t& registered = state->*member(Registered());
  if (registered == 0 || (registered & EPOLLRDHUP)) return;
  epoll_event ev{};
  ev.events = registered | EPOLLRDHUP;
  ev.data.ptr = state;
  int epollFd = (state->*member(StateReactor()))->*member(EpollFd());
  if (::epoll_ctl(epollFd, EPOLL_CTL_MOD, impl.socket_, &ev) == 0) registered = ev.events;
}

void edgeWakeOneWaiter(tcp::acceptor& listener) {
  Impl& impl = implOf(listener);
  State* state = impl.reactor_data_;
  if (!state) return;
  detail::conditionally_enabled_mutex::scoped_lock lock(state->*member(StateMutex()));
  std::uint32_t& registered = state->*member(Registered());
  if (registered == 0 || (registered & EPOLLEXCLUSIVE)) return;
  int epollFd = (state->*member(StateReactor()))->*member(EpollFd());
  // Only a new registration can be exclusive. A client that arrives in between is reported
  // by the new registration, which looks at the socket's state as it is added.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLET | EPOLLEXCLUSIVE;
  ev.data.ptr = state;
  if (::epoll_ctl(epollFd, EPOLL_CTL_DEL, impl.socket_, &ev) != 0) return;
  if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, impl.socket_, &ev) == 0) {
    registered = ev.events;
  } else {
    ev.events = registered;  // back to Asio's own registration
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, impl.socket_, &ev);
  }
}

// Registers the descriptor the way Asio's assign does, except that the peer's end of stream
// is asked for in the same epoll_ctl instead of a second one.
void edgeAdopt(tcp::socket& socket, const tcp& protocol, tcp::socket::native_handle_type fd, error_code& ec) {
  if (socket.is_open()) {
    ec = asio::error::already_open;
    return;
  }
  auto& reactor = asio::use_service<detail::epoll_reactor>(
      asio::query(socket.get_executor(), asio::execution::context));
  State* state = (reactor.*member(AllocateState()))();
  {
    detail::conditionally_enabled_mutex::scoped_lock lock(state->*member(StateMutex()));
    state->*member(StateReactor()) = &reactor;
    state->*member(StateFd()) = fd;
    state->*member(StateShutdown()) = false;
    for (bool& speculative : state->*member(TrySpeculative())) speculative = true;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET | EPOLLRDHUP;
  ev.data.ptr = state;
  state->*member(Registered()) = ev.events;
  if (::epoll_ctl(reactor.*member(EpollFd()), EPOLL_CTL_ADD, fd, &ev) != 0) {
    ec.assign(errno, boost::system::system_category());
    (reactor.*member(FreeState()))(state);
    return;
  }
  auto& impl = fullImplOf(socket);
  impl.reactor_data_ = state;
  impl.socket_ = fd;
  impl.protocol_ = protocol;
  // Nothing else shares the descriptor, so closing it unregisters it without a call.
  impl.state_ = detail::socket_ops::stream_oriented | detail::socket_ops::user_set_non_blocking |
                detail::socket_ops::internal_non_blocking;
  ec.clear();
}

#else  // portable: Asio's own reads, which try the socket before every wait

EdgeRead::EdgeRead() = default;
EdgeRead::~EdgeRead() = default;

void EdgeRead::read(tcp::socket& socket, void* data, std::size_t size, Handler handler, void* context,
                    std::shared_ptr<void> keepAlive) {
  setHandler(handler, context, std::move(keepAlive));
  pending_ = true;
  socket.async_read_some(asio::buffer(data, size),
                         asio::bind_cancellation_slot(cancel_.slot(), [this](const error_code& ec, std::size_t n) {
                           deliver(ec, n);
                         }));
}

void EdgeRead::waitReadable(tcp::acceptor& listener, Handler handler, void* context,
                            std::shared_ptr<void> keepAlive) {
  setHandler(handler, context, std::move(keepAlive));
  pending_ = true;
  listener.async_wait(tcp::acceptor::wait_read,
                      asio::bind_cancellation_slot(cancel_.slot(), [this](const error_code& ec) { deliver(ec, 0); }));
}

void EdgeRead::cancel() {
  if (pending_) cancel_.emit(asio::cancellation_type::terminal);
}

void edgeMarkDrained(tcp::socket&) {}
void edgeMarkDrained(tcp::acceptor&) {}
bool edgeShortReadDrains(tcp::socket&) { return false; }
bool edgeLastWakeShowedError(tcp::socket&) { return true; }
void edgeWatchPeerClose(tcp::socket&) {}
bool edgePeerCloseWatched(tcp::socket&) { return false; }
void edgeWakeOneWaiter(tcp::acceptor&) {}

void edgeAdopt(tcp::socket& socket, const tcp& protocol, tcp::socket::native_handle_type fd, error_code& ec) {
  socket.assign(protocol, fd, ec);
}

#endif

}  // namespace pf
