#pragma once
// The UDP side's system calls on Linux, in batches: recvmmsg and sendmmsg, never waiting.
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "forward/udp/datagram_batch.h"

namespace pf {

struct DatagramsIn {
  std::array<sockaddr_storage, kBatch> from;
  std::array<socklen_t, kBatch> fromLength{};
  std::array<std::size_t, kBatch> size{};
};

// Takes up to kBatch waiting datagrams into `scratch` (kBatch slots of kMaxDatagram bytes):
// their count, 0 when none is waiting, or -errno.
long receiveDatagrams(int fd, std::byte* scratch, DatagramsIn& in);

// A datagram, sent as `head` (when it has one: a PROXY header) followed by `data`.
struct DatagramOut {
  const std::byte* data;
  std::size_t size;
  const std::byte* head = nullptr;
  std::size_t headSize = 0;
};

// Sends `count` datagrams on a connected socket until its buffer is full: how many went (a
// full buffer is no error), or -errno.
long sendDatagrams(int fd, const DatagramOut* datagrams, std::size_t count);

// A non-blocking IPv4 UDP socket on `port` (0: any) of every local address, sharing the port
// with the task's other listeners, with large buffers. The socket, or -errno (`step` names the
// call that failed).
int openUdpListener(std::uint16_t port, const char*& step);

// A non-blocking UDP socket connected to `address`, with a large receive buffer, or -errno.
int openUdpSession(const sockaddr* address, socklen_t length);

}  // namespace pf
