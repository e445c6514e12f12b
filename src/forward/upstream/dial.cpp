/*
 * Turns an address into endpoints and connects a TCP or UDP socket to one of them within a time
 * limit. planDial() sorts the address into endpoints, a name to look up or a reason for refusal,
 * and planFromAnswer() brings a look-up's answer into the same form. The dial() coroutine then
 * resolves, checks for the own listener and connects, in that order, with one timer running over
 * all of it.
 */
#include "forward/upstream/dial.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <memory>

#include "common/error_text.h"
#include "forward/upstream/name_lookups.h"
#include "forward/upstream/self_target.h"

namespace pf {

namespace asio = boost::asio;

// "[::1]:80" gives host "::1" and port "80", and ":80" gives an empty host. "::1:80" is refused,
// because the part before its last colon still holds a colon outside brackets.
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
  // For "70000" the value goes 7, 70, 700, 7000 and then stops at 65536 instead of 70000. Each
  // further digit is capped to 65536 again, so callers see any such port as out of range.
  for (char c : hp.port) port = std::min(port * 10 + static_cast<unsigned long>(c - '0'), 65536UL);
  return LiteralAddress{ip, port};
}

namespace dialWhy {

std::string lookupFailed(const std::string& host, const boost::system::error_code& ec) {
  return fmt::format("lookup {}: {}", host, ec ? errorText(ec) : std::string("no such host"));
}

std::string connectFailed(const boost::system::error_code& ec) { return "connect: " + errorText(ec); }

}  // namespace dialWhy

std::string dialFailure(std::string_view network, std::string_view address, std::string_view why) {
  return fmt::format("dial {} {}: {}", network, address, why);
}

// Fills exactly one of endpoints, lookup and why, so a caller can test why, then lookup, and
// otherwise rely on having an endpoint.
DialPlan planDial(std::string_view address) {
  DialPlan plan;
  auto hp = splitHostPort(address);
  if (!hp) {
    plan.why = dialWhy::kMissingPort;
  } else if (auto literal = literalAddress(*hp)) {
    if (literal->port > 65535) {
      plan.why = dialWhy::kInvalidPort;
    } else {
      plan.endpoints.emplace_back(literal->ip, static_cast<unsigned short>(literal->port));
    }
  } else {
    plan.lookup = std::move(*hp);
  }
  return plan;
}

DialPlan planFromAnswer(const std::string& host, const boost::system::error_code& ec,
                        const std::vector<asio::ip::address>& addresses, unsigned short port) {
  DialPlan plan;
  // An error discards whatever addresses came with it. An answer with neither error nor addresses
  // also ends with why set, so no connect starts on an empty list.
  if (!ec) {
    for (const auto& address : addresses) plan.endpoints.emplace_back(address, port);
  }
  if (plan.endpoints.empty()) plan.why = dialWhy::lookupFailed(host, ec);
  return plan;
}

bool anyReachesOwnListener(const std::vector<asio::ip::tcp::endpoint>& endpoints, std::uint16_t ownPort) {
  return std::any_of(endpoints.begin(), endpoints.end(), [ownPort](const asio::ip::tcp::endpoint& endpoint) {
    return reachesOwnListener(endpoint.address(), endpoint.port(), ownPort);
  });
}

namespace {

// The endpoints to try, looked up when the address is a name; or why there are none.
asio::awaitable<DialPlan> resolve(asio::any_io_executor ex, std::string_view address, std::shared_ptr<bool> expired) {
  DialPlan plan = planDial(address);
  if (!plan.lookup) co_return plan;
  const HostPort hp = *plan.lookup;
  LookupAnswer answer = co_await asyncLookup(ex, hp.host, hp.port, asio::use_awaitable);
  // The timer only closes the socket, which does not end a look-up, so a late answer is recognised
  // by this flag.
  if (*expired) {
    plan = DialPlan{};
    plan.why = dialWhy::kTimeout;
    co_return plan;
  }
  co_return planFromAnswer(hp.host, answer.error, answer.addresses, answer.port);
}

// address is taken by value so that it lives in the coroutine frame: resolve() and fail() only
// view it, across suspensions too.
template <typename Protocol>
asio::awaitable<DialResult<typename Protocol::socket>> dial(asio::any_io_executor ex, std::string address,
                                                            Duration timeout, std::uint16_t ownPort) {
  using Result = DialResult<typename Protocol::socket>;
  Result result;
  // Moves result out, so it may be called only once, directly as the value of a co_return.
  auto fail = [&](std::string_view why) {
    result.error = dialFailure(dialNetwork<Result>(), address, why);
    return std::move(result);
  };
  auto expired = std::make_shared<bool>(false);
  auto finished = std::make_shared<bool>(false);
  typename Protocol::socket socket(ex);
  asio::steady_timer timer(ex, timeout);
  // The timer may fire after this frame is gone: it only touches the socket while the dial is
  // running.
  timer.async_wait([expired, finished, &socket](boost::system::error_code ec) {
    // cancel() cannot recall a handler that is already queued with success, so ec alone is not
    // enough. finished then keeps it away from the socket reference, which may be dangling.
    if (ec || *finished) return;
    *expired = true;
    boost::system::error_code ignored;
    // Closing aborts a connect under way, which resumes the coroutine with an error.
    socket.close(ignored);
  });
  // Has to run before each co_return below, since the socket that the timer refers to goes away
  // with the frame.
  auto settle = [&] {
    *finished = true;
    timer.cancel();
  };

  DialPlan plan = co_await resolve(ex, address, expired);
  if (plan.why) {
    settle();
    co_return fail(*plan.why);
  }
  if (anyReachesOwnListener(plan.endpoints, ownPort)) {
    settle();
    co_return fail(kErrOwnListener);
  }
  std::vector<typename Protocol::endpoint> endpoints;
  // A plan holds TCP endpoints for both protocols, so they are rebuilt here as the protocol's own
  // type.
  for (const auto& endpoint : plan.endpoints) endpoints.emplace_back(endpoint.address(), endpoint.port());
  auto [ec, connected] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  settle();
  // Tested before ec, because the abort caused by the timer is an error as well and should read as
  // a time-out. It also catches a connect that succeeded just before the timer closed its socket.
  if (*expired) co_return fail(dialWhy::kTimeout);
  if (ec) co_return fail(dialWhy::connectFailed(ec));
  result.socket.emplace(std::move(socket));
  co_return std::move(result);
}

}  // namespace

asio::awaitable<TcpDial> dialTcp(asio::any_io_executor executor, std::string address, Duration timeout,
                                 std::uint16_t ownPort) {
  co_return co_await dial<asio::ip::tcp>(executor, std::move(address), timeout, ownPort);
}

asio::awaitable<UdpDial> dialUdp(asio::any_io_executor executor, std::string address, Duration timeout,
                                 std::uint16_t ownPort) {
  co_return co_await dial<asio::ip::udp>(executor, std::move(address), timeout, ownPort);
}

}  // namespace pf
