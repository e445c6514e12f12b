#pragma once
// The PROXY protocol v2 header every datagram of a UDP session carries to its target when the
// task asks for one; the same on every platform.
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <string>

#include "forward/task_runtime.h"

namespace pf {

// The largest UDP payload over IPv4: a header and a payload together must fit in it.
inline constexpr std::size_t kMaxProxiedDatagram = 65507;

// What a new session of `client` sends ahead of each datagram, by the task's choice as it is
// now: nothing, or a v2 header (UDP family). `failure` is the log line when no true header can
// be built; the session is then not made.
struct UdpProxyHead {
  std::string header;
  std::string failure;
};
UdpProxyHead udpProxyHeadFor(const TaskRuntime& rt, const boost::asio::ip::udp::endpoint& client);

// Whether a datagram of `n` bytes still fits with the session's `header`; one that does not is
// counted and logged at most once a second per task, and dropped.
bool fitsWithHeader(TaskRuntime& rt, const std::string& header, std::size_t n);

}  // namespace pf
