#pragma once
// The UDP side's system calls on Linux, in batches: recvmmsg and sendmmsg, never waiting, with
// the kernel's segmentation offload where it takes it (UDP_GRO on receive, UDP_SEGMENT on send).
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "forward/udp/datagram_batch.h"

namespace pf {

// Messages one receive call takes from a listener; each may carry many datagrams when the
// kernel coalesced them (UDP_GRO).
inline constexpr std::size_t kReceiveBatch = 32;
// The most datagrams one super-datagram of UDP_SEGMENT carries, and the most bytes.
inline constexpr std::size_t kMaxSegments = 64;
inline constexpr std::size_t kMaxSegmentedBytes = 65507;
// The most datagrams one send call takes.
inline constexpr std::size_t kSendBatch = 64;

struct DatagramsIn {
  std::array<sockaddr_storage, kReceiveBatch> from;
  std::array<socklen_t, kReceiveBatch> fromLength{};
  // One received datagram: where it lies in the scratch, its size and the message it came in,
  // whose sender it has.
  struct Piece {
    std::uint32_t offset;
    std::uint32_t size;
    std::uint32_t message;
  };
  std::vector<Piece> pieces;
  std::vector<Piece> spare;  // for grouping them
};

// Takes up to kReceiveBatch waiting messages into `scratch` (kReceiveBatch slots of
// kMaxDatagram bytes) and cuts coalesced ones at their segment size: the number of datagrams,
// 0 when none is waiting, or -errno. The datagrams come grouped by sender, each sender's in the
// order they arrived, so that a session's share of an interleaved batch leaves in one send.
long receiveDatagrams(int fd, std::byte* scratch, DatagramsIn& in);

// Takes one waiting message from a connected socket into `buffer` (kMaxDatagram bytes): its
// size (an empty datagram is one too), -EAGAIN when none is waiting, or another -errno.
// `segment` gets the size of the datagrams it holds when the kernel coalesced several, else 0.
long receiveMessage(int fd, std::byte* buffer, std::size_t& segment);

// A datagram, sent as `head` (when it has one: a PROXY header) followed by `data`.
struct DatagramOut {
  const std::byte* data;
  std::size_t size;
  const std::byte* head = nullptr;
  std::size_t headSize = 0;
};

// How a socket sends: in super-datagrams the kernel cuts (until it refuses them once), or one
// datagram per message.
struct SendOffload {
  bool segmenting = true;
  // The error of the kernel's first refusal, for the caller to report once; 0: none.
  int refused = 0;
};

// Sends `count` datagrams on a connected socket until its buffer is full: how many went (a
// full buffer is no error), or -errno. Runs of same-size datagrams go as one super-datagram
// while `offload` allows; a refusal turns that off for the socket and sends them one by one.
long sendDatagrams(int fd, const DatagramOut* datagrams, std::size_t count, SendOffload& offload);

// Sends `n` bytes holding datagrams of `segment` bytes (the last one may be shorter; 0: one
// datagram of them all) to `to`: how many bytes went, always whole datagrams, -EAGAIN when the
// buffer was full before the first, or another -errno.
long sendSegments(int fd, const sockaddr* to, socklen_t toLength, const std::byte* data, std::size_t n,
                  std::size_t segment, SendOffload& offload);

// Whether a datagram waits on `fd` (an error waiting counts as one: the receive reports it),
// without taking it: one peek before a listener first sets up its receive memory.
bool datagramWaiting(int fd);

// Asks the kernel to hand over coalesced datagrams with their segment size: 0, or the errno of
// its refusal (the socket then receives them one by one, as before).
int askForCoalescedReceive(int fd);

// Makes the kernel seem to refuse the offload from now on (UDP_GRO at the next sockets, UDP_SEGMENT
// at the next sends), so that the plain path runs as it does where the kernel lacks it. For tests.
void pretendOffloadRefused(bool refused);

// A non-blocking IPv4 UDP socket on `port` (0: any) of every local address, sharing the port
// with the task's other listeners, with large buffers. The socket, or -errno (`step` names the
// call that failed).
int openUdpListener(std::uint16_t port, const char*& step);

// A non-blocking UDP socket connected to `address`, with a large receive buffer, or -errno.
int openUdpSession(const sockaddr* address, socklen_t length);

}  // namespace pf
