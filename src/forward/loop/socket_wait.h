#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "common/time_text.h"

namespace pf {

// Waits until `socket` is ready for `type` or `timeout` passes (zero: no limit);
// a passed deadline gives timed_out. The reactor reports readiness edges only, so a
// wait is started only after a read or write found the socket empty or full.
template <typename Socket>
boost::asio::awaitable<boost::system::error_code> waitReady(Socket& socket, typename Socket::wait_type type,
                                                            Duration timeout) {
  namespace asio = boost::asio;
  if (timeout <= Duration::zero()) {
    auto [ec] = co_await socket.async_wait(type, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  struct Deadline {
    asio::cancellation_signal signal;
    bool finished = false;
    bool fired = false;
  };
  auto deadline = std::make_shared<Deadline>();
  asio::steady_timer timer(socket.get_executor(), timeout);
  // The timer's handler may run after this frame is gone: it only uses the shared state.
  timer.async_wait([deadline](boost::system::error_code ec) {
    if (ec || deadline->finished) return;
    deadline->fired = true;
    deadline->signal.emit(asio::cancellation_type::terminal);
  });
  auto [ec] = co_await socket.async_wait(
      type, asio::bind_cancellation_slot(deadline->signal.slot(), asio::as_tuple(asio::use_awaitable)));
  deadline->finished = true;
  timer.cancel();
  if (deadline->fired) co_return asio::error::timed_out;
  co_return ec;
}

}  // namespace pf
