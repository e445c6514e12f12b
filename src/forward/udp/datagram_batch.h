#pragma once
// The UDP listener's calls on Asio's sockets (Windows: one datagram per call and a single
// listener). Linux batches them on its own loop (datagram_calls.h). Every call here is non-blocking.
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>

namespace pf {

// Large enough for any UDP payload, so no datagram is ever cut short.
inline constexpr std::size_t kMaxDatagram = 65536;
inline constexpr std::size_t kBatch = 8;

struct ReceivedBatch {
  std::array<boost::asio::ip::udp::endpoint, kBatch> from;
  std::array<std::size_t, kBatch> size{};
};

// Takes up to kBatch waiting datagrams into `scratch` (kBatch slots of kMaxDatagram bytes):
// their count, 0 when none is waiting, or an error in `ec`.
std::size_t receiveWaiting(boost::asio::ip::udp::socket& socket, std::byte* scratch, ReceivedBatch& batch,
                           boost::system::error_code& ec);

// Sends the first `count` datagrams on a connected socket until its buffer is full: how many
// went, or an error in `ec` (a full buffer is no error).
std::size_t sendWithoutWaiting(boost::asio::ip::udp::socket& socket,
                               const std::array<boost::asio::const_buffer, kBatch>& datagrams, std::size_t count,
                               boost::system::error_code& ec);

// Whether a datagram is waiting, without taking it.
bool datagramWaiting(boost::asio::ip::udp::socket& socket);

// Asks for a receive buffer of `bytes` (past the system's cap where the process may).
void askForReceiveBuffer(boost::asio::ip::udp::socket& socket, int bytes);

// How many listening sockets a task's port gets: one per worker where the system spreads a
// port's datagrams over several sockets, else one.
std::size_t udpListenerCount(std::size_t workers);

// Readies a listening socket, before its bind, to share the port with the task's other
// listeners (and no one else: the port was bound alone first).
void shareListenPort(boost::asio::ip::udp::socket& socket, boost::system::error_code& ec);

}  // namespace pf
