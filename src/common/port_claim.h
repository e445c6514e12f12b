#pragma once
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace pf {

// Readies a listening socket, before its bind, to hold its port for itself alone. On Linux a
// TCP listener sets SO_REUSEADDR, which only lets a restarted task take its port back while
// connections of the last run linger in TIME_WAIT. On Windows that same option would let
// another process bind a port in use, so listeners set SO_EXCLUSIVEADDRUSE instead: two tasks,
// or two gateways, never share a port there either.
template <typename Socket>
void claimListenPort(Socket& socket, bool tcp, boost::system::error_code& ec) {
#ifdef _WIN32
  (void)tcp;
  BOOL on = TRUE;
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof(on)) != 0)
    ec.assign(::WSAGetLastError(), boost::system::system_category());
#else
  if (tcp) socket.set_option(boost::asio::socket_base::reuse_address(true), ec);
#endif
}

}  // namespace pf
