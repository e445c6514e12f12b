#pragma once
// What the UDP side does the same on every platform: the client's address text, the console
// lines of a session's life and the port check before the listeners open.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/failure.h"
#include "forward/task_runtime.h"

struct sockaddr;

namespace pf {

// Every socket of the UDP side, listeners and sessions, asks for this much buffer: a burst
// must not be dropped at the socket before the loop can take it.
inline constexpr int kUdpSocketBuffer = 4 << 20;
// How often a shard looks for sessions idle past twice the read time-out.
inline constexpr auto kUdpCleanerPeriod = std::chrono::seconds(30);

// "IP:port" as the session table keys it, an IPv6 address in brackets and an IPv4 one mapped
// into IPv6 shown as IPv4.
std::string udpClientText(const sockaddr* address, std::size_t length);

// A plain bind of the port first: joining the listeners through a shared port would also
// share a port that another program holds. Waits for an earlier run's listeners to close.
Failure checkUdpPortFree(const std::string& address, std::uint16_t port);

// The console lines (and counters) of a session's life. `client` is its address text.
void noteSessionCreated(TaskRuntime& rt, const std::string& client);
void noteSessionReused(TaskRuntime& rt, const std::string& client);
void noteSessionTimedOut(TaskRuntime& rt, const std::string& client);
// Gives the session's slot back and prints its end line with its lifetime.
void noteSessionEnded(TaskRuntime& rt, const std::string& client, std::chrono::steady_clock::time_point created);
void noteSessionsExpired(TaskRuntime& rt, int count);
void noteNewClientRefused(TaskRuntime& rt);
void noteDialFailed(TaskRuntime& rt, const std::string& why);
// The errors of one session, by where they happened; those of a socket closed on purpose are
// not printed by the last two.
void noteReplyReadFailed(TaskRuntime& rt, const boost::system::error_code& ec);
void noteWriteBackFailed(TaskRuntime& rt, const boost::system::error_code& ec);
void noteTargetWriteFailed(TaskRuntime& rt, const boost::system::error_code& ec);
// The kernel refused UDP segmentation offload (`ec` its error): the socket goes on one datagram
// at a time; the line shows once a run.
void noteOffloadRefused(TaskRuntime& rt, const boost::system::error_code& ec);
// Each listener's receive ends with its own error, all at once at a stop; the operator needs
// the line once per run.
void noteReceiveEnded(TaskRuntime& rt, const boost::system::error_code& ec);

}  // namespace pf
