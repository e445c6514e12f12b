/*
 * Splits a "host:port" address and connects a TCP or UDP socket to it under a time limit. dialTcp
 * and dialUdp both run the dial template, which resolves the address, refuses it if an endpoint
 * reaches the caller's own listener, and then tries the endpoints in turn. The coroutine and its
 * timer handler share two flags, held by shared pointers so that they outlive the coroutine frame.
 * The failures it detects come back as text in the result.
 */
#include "forward/dial.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <memory>

#include "common/error_text.h"
#include "forward/name_lookups.h"
#include "forward/self_target.h"

namespace pf {

namespace asio = boost::asio;

// "[::1]:80" gives host "::1" and port "80", while "::1:80" is refused. An empty host passes, an
// empty port does not.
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

std::optional<LiteralAddress> literalAddress(const HostPort& hp) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp.host.empty() ? "0.0.0.0" : hp.host, ec);
  const bool numericPort = !hp.port.empty() && hp.port.find_first_not_of("0123456789") == std::string::npos;
  if (ec || !numericPort) return std::nullopt;
  // Read as the resolver reads a numeric service: leading zeros count for nothing ("0006001" is
  // 6001). The value stops growing past 65535, so a long text is still refused, not wrapped.
  unsigned long port = 0;
  // The cap of 65536 is one past the last valid port, so "70000" ends as 65536 and resolve reports
  // it as invalid.
  for (char c : hp.port) port = std::min(port * 10 + static_cast<unsigned long>(c - '0'), 65536UL);
  return LiteralAddress{ip, port};
}

namespace {

template <typename Protocol>
using Endpoints = std::vector<typename Protocol::endpoint>;

// Resolves host and port; IP literals skip the resolver.
template <typename Protocol>
asio::awaitable<std::variant<Endpoints<Protocol>, std::string>> resolve(
    asio::any_io_executor ex, const HostPort& hp, std::shared_ptr<bool> expired) {
  if (auto literal = literalAddress(hp)) {
    if (literal->port > 65535) co_return std::string("invalid port");
    const auto port = static_cast<unsigned short>(literal->port);
    co_return Endpoints<Protocol>{typename Protocol::endpoint(literal->ip, port)};
  }
  LookupAnswer answer = co_await asyncLookup(ex, hp.host, hp.port, asio::use_awaitable);
  // The timer's close does not end a look-up, and connecting would open the socket anew, so an
  // expiry in the meantime has to be caught here.
  if (*expired) co_return std::string("i/o timeout");
  if (answer.error) co_return fmt::format("lookup {}: {}", hp.host, errorText(answer.error));
  Endpoints<Protocol> list;
  for (const auto& address : answer.addresses) list.emplace_back(address, answer.port);
  if (list.empty()) co_return fmt::format("lookup {}: no such host", hp.host);
  co_return list;
}

// Tries the endpoints in turn; the last failure when none accepts.
template <typename Socket, typename EndpointList>
asio::awaitable<boost::system::error_code> connectAny(Socket& socket, const EndpointList& endpoints) {
  // as_tuple hands the error back as a value where use_awaitable alone would throw.
  auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

template <typename Protocol>
asio::awaitable<DialResult<typename Protocol::socket>> dial(asio::any_io_executor ex,
                                                            std::string address, Duration timeout,
                                                            std::uint16_t ownPort, const char* network) {
  DialResult<typename Protocol::socket> result;
  // Moves result out, so it may run only once, directly in a co_return.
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
    // ec is set when the timer was cancelled. finished covers a handler already queued when the
    // cancel came, which must not touch a socket that has been moved or destroyed.
    if (ec || *finished) return;
    *expired = true;
    boost::system::error_code ignored;
    // Closing the socket aborts the connect in progress, which wakes the coroutine.
    socket.close(ignored);
  });

  auto resolved = co_await resolve<Protocol>(ex, *hp, expired);
  if (auto* why = std::get_if<std::string>(&resolved)) {
    *finished = true;
    timer.cancel();
    co_return fail(*why);
  }
  auto& endpoints = std::get<Endpoints<Protocol>>(resolved);
  // A single endpoint that reaches the own listener refuses the whole address, before any
  // connection is tried.
  for (const auto& endpoint : endpoints) {
    if (reachesOwnListener(endpoint.address(), endpoint.port(), ownPort)) {
      *finished = true;
      timer.cancel();
      co_return fail(kErrOwnListener);
    }
  }
  auto ec = co_await connectAny(socket, endpoints);
  *finished = true;
  timer.cancel();
  // Checked before ec, because the timer's close surfaces as an aborted connect and the caller
  // should read a timeout.
  if (*expired) co_return fail("i/o timeout");
  if (ec) co_return fail("connect: " + errorText(ec));
  result.socket.emplace(std::move(socket));
  co_return std::move(result);
}

}  // namespace

asio::awaitable<TcpDial> dialTcp(asio::any_io_executor executor, std::string address, Duration timeout,
                                 std::uint16_t ownPort) {
  co_return co_await dial<asio::ip::tcp>(executor, std::move(address), timeout, ownPort, "tcp");
}

// Connecting a UDP socket only fixes its peer and sends nothing, so success does not show that
// anyone is listening there.
asio::awaitable<UdpDial> dialUdp(asio::any_io_executor executor, std::string address, Duration timeout,
                                 std::uint16_t ownPort) {
  co_return co_await dial<asio::ip::udp>(executor, std::move(address), timeout, ownPort, "udp");
}

}  // namespace pf
