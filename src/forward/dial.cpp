#include "forward/dial.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>

#include "common/error_text.h"
#include "forward/edge_io.h"

#ifdef PF_EDGE_IO_EPOLL
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace pf {

namespace asio = boost::asio;

std::optional<HostPort> splitHostPort(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 literal must be bracketed
  }
  if (port.empty()) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

namespace {

template <typename Protocol>
using Endpoints = std::vector<typename Protocol::endpoint>;

// Resolves host and port; IP literals skip the resolver.
template <typename Protocol>
asio::awaitable<std::variant<Endpoints<Protocol>, std::string>> resolve(
    asio::any_io_executor ex, const HostPort& hp, std::shared_ptr<bool> expired) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp.host.empty() ? "0.0.0.0" : hp.host, ec);
  unsigned long port = 0;
  bool numericPort =
      !hp.port.empty() && hp.port.find_first_not_of("0123456789") == std::string::npos;
  if (numericPort) port = std::stoul(hp.port.substr(0, 6));
  if (!ec && numericPort) {
    if (port > 65535) co_return std::string("invalid port");
    co_return Endpoints<Protocol>{
        typename Protocol::endpoint(ip, static_cast<unsigned short>(port))};
  }
  typename Protocol::resolver resolver(ex);
  auto [rec, results] =
      co_await resolver.async_resolve(hp.host, hp.port, asio::as_tuple(asio::use_awaitable));
  if (*expired) co_return std::string("i/o timeout");
  if (rec) co_return fmt::format("lookup {}: {}", hp.host, errorText(rec));
  Endpoints<Protocol> list;
  for (const auto& r : results) list.push_back(r.endpoint());
  if (list.empty()) co_return fmt::format("lookup {}: no such host", hp.host);
  co_return list;
}

// Tries the endpoints in turn; the last failure when none accepts.
template <typename Socket, typename EndpointList>
asio::awaitable<boost::system::error_code> connectEach(Socket& socket, const EndpointList& endpoints) {
  auto [ec, endpoint] =
      co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<boost::system::error_code> connectAny(asio::ip::udp::socket& socket,
                                                      const Endpoints<asio::ip::udp>& endpoints,
                                                      const std::shared_ptr<bool>&) {
  return connectEach(socket, endpoints);
}

#ifndef PF_EDGE_IO_EPOLL
asio::awaitable<boost::system::error_code> connectAny(asio::ip::tcp::socket& socket,
                                                      const Endpoints<asio::ip::tcp>& endpoints,
                                                      const std::shared_ptr<bool>&) {
  return connectEach(socket, endpoints);
}
#else

// The same for TCP, written out because Asio's connect operation polls the socket once more
// after the reactor has reported it writable: one system call per connection saved.
asio::awaitable<boost::system::error_code> connectAny(asio::ip::tcp::socket& socket,
                                                      const Endpoints<asio::ip::tcp>& endpoints,
                                                      const std::shared_ptr<bool>& expired) {
  boost::system::error_code ec = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    if (*expired) co_return asio::error::timed_out;
    boost::system::error_code ignored;
    socket.close(ignored);
    // Made non-blocking and close-on-exec at once, which saves Asio a system call.
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      IPPROTO_TCP);
    if (fd < 0) {
      ec.assign(errno, boost::system::system_category());
      continue;
    }
    edgeAdopt(socket, endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    // Nothing can arrive before the connect, so the first read may wait for an edge.
    edgeMarkDrained(socket);
    int rc =
        ::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size()));
    if (rc == 0) co_return boost::system::error_code();
    // An interrupted connect goes on in the background like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) {
      ec.assign(errno, boost::system::system_category());
      continue;
    }
    // A socket that is still connecting is not writable: the wait ends when the attempt does.
    auto [wec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_write,
                                            asio::as_tuple(asio::use_awaitable));
    if (wec) {
      ec = wec;
      continue;
    }
    // A failed attempt wakes the wait with an error or hang-up; without one, the socket is
    // connected and the usual SO_ERROR query can be skipped.
    if (!edgeLastWakeShowedError(socket)) co_return boost::system::error_code();
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
      error = errno;
    if (error == 0) co_return boost::system::error_code();
    ec.assign(error, boost::system::system_category());
  }
  co_return ec;
}
#endif

template <typename Protocol>
asio::awaitable<DialResult<typename Protocol::socket>> dial(asio::any_io_executor ex,
                                                            std::string address, Duration timeout,
                                                            const char* network) {
  DialResult<typename Protocol::socket> result;
  auto fail = [&](const std::string& why) {
    result.error = fmt::format("dial {} {}: {}", network, address, why);
    return std::move(result);
  };
  auto hp = splitHostPort(address);
  if (!hp) co_return fail("missing port in address");

  auto expired = std::make_shared<bool>(false);
  auto finished = std::make_shared<bool>(false);
  typename Protocol::socket socket(ex);
  asio::steady_timer timer(ex, timeout);
  // The timer may fire after this frame is gone: it only touches the socket while the dial is
  // running.
  timer.async_wait([expired, finished, &socket](boost::system::error_code ec) {
    if (ec || *finished) return;
    *expired = true;
    boost::system::error_code ignored;
    socket.close(ignored);
  });

  auto resolved = co_await resolve<Protocol>(ex, *hp, expired);
  if (auto* why = std::get_if<std::string>(&resolved)) {
    *finished = true;
    timer.cancel();
    co_return fail(*why);
  }
  auto& endpoints = std::get<Endpoints<Protocol>>(resolved);
  auto ec = co_await connectAny(socket, endpoints, expired);
  *finished = true;
  timer.cancel();
  if (*expired) co_return fail("i/o timeout");
  if (ec) co_return fail("connect: " + errorText(ec));
  result.socket.emplace(std::move(socket));
  co_return std::move(result);
}

}  // namespace

asio::awaitable<TcpDial> dialTcp(asio::any_io_executor executor, std::string address,
                                 Duration timeout) {
  co_return co_await dial<asio::ip::tcp>(executor, std::move(address), timeout, "tcp");
}

asio::awaitable<UdpDial> dialUdp(asio::any_io_executor executor, std::string address,
                                 Duration timeout) {
  co_return co_await dial<asio::ip::udp>(executor, std::move(address), timeout, "udp");
}

}  // namespace pf
