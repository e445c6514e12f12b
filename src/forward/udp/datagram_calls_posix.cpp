/*
 * Moves UDP datagrams through raw descriptors in batches, passing MSG_DONTWAIT on its sends and
 * receives and repeating a call that a signal interrupted. On the way in, a coalesced message is
 * either cut into pieces that are then grouped by sender, or handed on whole with its segment
 * size. On the way out, runs of datagrams are joined into super-datagrams until the kernel refuses
 * one, and from then on each datagram is a message of its own. The caller keeps what lasts between
 * calls: the piece lists of a listener and the SendOffload of a sending socket, which remembers
 * the refusal. Failures come back as -errno, so errno is read before another call can change it.
 */
#include "forward/udp/datagram_calls.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "forward/udp/udp_serving.h"

namespace pf {

namespace {

// The senders look at it only when they are about to use a super-datagram, so plain sends behave
// the same whatever its value.
std::atomic<bool> pretendRefused{false};

// Room for the one control message either offload carries.
struct alignas(cmsghdr) Control {
  // Sized for the int that UDP_GRO reports; the 16-bit size UDP_SEGMENT takes fits in it too.
  char bytes[CMSG_SPACE(sizeof(int))];
};

// A burst of new clients arrives before the loop can take it: a privileged process may go
// past the system's cap (net.core.rmem_max, often about 200 KiB); otherwise the kernel grants
// what the cap allows.
void askForReceiveBuffer(int fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

int failWith(int fd) {
  // Saved before the close, which may set errno itself.
  const int error = errno;
  ::close(fd);
  return -error;
}

// How the kernel says it cannot segment here: no offload in this kernel, a path that cannot
// take it (no checksum offload, a tunnel), or a segment larger than the path's MTU.
bool isRefusal(int error) { return error == EINVAL || error == EIO || error == ENOPROTOOPT; }

// Both senders check `segmenting` before trying a super-datagram, so once it is off a later send
// does not overwrite the first error.
void refuse(SendOffload& offload, int error) {
  offload.segmenting = false;
  offload.refused = error;
}

// The segment size of a coalesced message; 0 when it holds one datagram.
std::size_t segmentOf(msghdr& header) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int segment = 0;
      // Copied rather than read through a cast, since the control data need not be aligned for an
      // int.
      std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
      return segment > 0 ? static_cast<std::size_t>(segment) : 0;
    }
  }
  return 0;
}

// The header points into `control` afterwards, so `control` must stay alive and in place until the
// send call returns.
void setSegment(msghdr& header, Control& control, std::size_t segment) {
  header.msg_control = control.bytes;
  // Set before CMSG_FIRSTHDR, which gives null when the length has no room for a control header.
  header.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
  cmsghdr* c = CMSG_FIRSTHDR(&header);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto size = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
}

// The messages of one send call: runs of same-size datagrams (a shorter one may end a run) as
// one super-datagram each when `runs`, else a message per datagram.
struct Outgoing {
  std::array<mmsghdr, kSendBatch> messages;
  // Room for a head and a data part for each of kSendBatch datagrams. A run adds parts without
  // adding messages, so `total` must not exceed kSendBatch.
  std::array<iovec, 2 * kSendBatch> iovecs;
  std::array<Control, kSendBatch> controls;
  // Turns the number of messages sendmmsg took back into a number of datagrams.
  std::array<std::size_t, kSendBatch> carried;  // datagrams per message
  std::size_t count = 0;
  bool segmented = false;

  void build(const DatagramOut* d, std::size_t total, bool runs) {
    count = 0;
    segmented = false;
    std::size_t v = 0;
    for (std::size_t i = 0; i < total && count < kSendBatch;) {
      const std::size_t segment = d[i].headSize + d[i].size;
      std::size_t end = i + 1;
      std::size_t bytes = segment;
      // The first datagram sets the segment size, and the kernel cuts at that size, so only the
      // last of a run may be shorter. Sizes 1200, 1200, 1200, 500, 1200 give one message of four
      // datagrams (4100 bytes), closed by the 500, and a second message with the last 1200 alone.
      while (runs && segment > 0 && end < total && end - i < kMaxSegments) {
        const std::size_t next = d[end].headSize + d[end].size;
        // An empty datagram cannot join a run, because cutting the bytes by size would never bring
        // it back; it goes as its own message.
        if (next == 0 || next > segment || bytes + next > kMaxSegmentedBytes) break;
        bytes += next;
        ++end;
        if (next < segment) break;
      }
      msghdr& header = messages[count].msg_hdr;
      header = msghdr{};
      header.msg_iov = &iovecs[v];
      for (std::size_t k = i; k < end; ++k) {
        if (d[k].headSize > 0) iovecs[v++] = iovec{const_cast<std::byte*>(d[k].head), d[k].headSize};
        iovecs[v++] = iovec{const_cast<std::byte*>(d[k].data), d[k].size};
      }
      header.msg_iovlen = static_cast<std::size_t>(&iovecs[v] - header.msg_iov);
      // A lone datagram needs no control message, and the reset header above has dropped one left
      // by an earlier build.
      if (end - i > 1) {
        setSegment(header, controls[count], segment);
        segmented = true;
      }
      carried[count++] = end - i;
      i = end;
    }
  }
};

// Reorders the pieces so that each sender's come together, in their order, the senders in the
// order of their first datagram.
void groupBySender(DatagramsIn& in, std::size_t messages) {
  // `group` holds each message's group number and `firstOf` the message that opened each group,
  // against which later senders are compared.
  std::array<std::uint32_t, kReceiveBatch> group{};
  std::array<std::uint32_t, kReceiveBatch> firstOf{};
  std::uint32_t groups = 0;
  for (std::size_t m = 0; m < messages; ++m) {
    std::uint32_t g = 0;
    while (g < groups && !(in.fromLength[firstOf[g]] == in.fromLength[m] &&
                           std::memcmp(&in.from[firstOf[g]], &in.from[m], in.fromLength[m]) == 0)) {
      ++g;
    }
    if (g == groups) firstOf[groups++] = static_cast<std::uint32_t>(m);
    group[m] = g;
  }
  // With one sender the pieces are already in order.
  if (groups < 2) return;
  // A counting sort that keeps arrival order. For one piece each from senders A, B, A the counts
  // make `start` 0, 2, 1 and the sums 0, 2, 3: A's pieces go to places 0 and 1, B's to 2. While
  // placing, start[g] is the group's next free place.
  std::array<std::uint32_t, kReceiveBatch + 1> start{};
  for (const auto& piece : in.pieces) ++start[group[piece.message] + 1];
  for (std::uint32_t g = 0; g < groups; ++g) start[g + 1] += start[g];
  in.spare.resize(in.pieces.size());
  for (const auto& piece : in.pieces) in.spare[start[group[piece.message]]++] = piece;
  // Swapping instead of copying keeps the memory of both lists for the next batch.
  in.pieces.swap(in.spare);
}

}  // namespace

void pretendOffloadRefused(bool refused) { pretendRefused.store(refused); }

bool datagramWaiting(int fd) {
  long n;
  do {
    // A peek with no buffer copies nothing and leaves the datagram queued; a result of 0 means one
    // is waiting, not that the socket has ended.
    n = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

int askForCoalescedReceive(int fd) {
  if (pretendRefused.load()) return ENOPROTOOPT;
  const int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0 ? 0 : errno;
}

long receiveDatagrams(int fd, std::byte* scratch, DatagramsIn& in) {
  // Filled in place for each call; the address slots are left for the kernel to write, so a
  // batch costs no zeroing of them.
  std::array<mmsghdr, kReceiveBatch> messages;
  std::array<iovec, kReceiveBatch> iovecs;
  std::array<Control, kReceiveBatch> controls;
  for (std::size_t i = 0; i < kReceiveBatch; ++i) {
    iovecs[i] = iovec{scratch + i * kMaxDatagram, kMaxDatagram};
    messages[i].msg_hdr = msghdr{};
    messages[i].msg_hdr.msg_iov = &iovecs[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_name = &in.from[i];
    // The kernel overwrites this and the control length with what it really wrote, so both must be
    // set again before each call.
    messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    messages[i].msg_hdr.msg_control = controls[i].bytes;
    messages[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
  }
  int count;
  do {
    count = ::recvmmsg(fd, messages.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
  } while (count < 0 && errno == EINTR);
  // Returns before `pieces` is cleared, so after 0 or an error the list still holds the last batch
  // and the caller must go by the result.
  if (count < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -errno;
  // Reserved once, for 32 × 64 = 2048 pieces; clearing keeps that memory.
  if (in.pieces.capacity() == 0) in.pieces.reserve(kReceiveBatch * kMaxSegments);
  in.pieces.clear();
  for (int i = 0; i < count; ++i) {
    const auto message = static_cast<std::uint32_t>(i);
    in.fromLength[message] = messages[message].msg_hdr.msg_namelen;
    const std::size_t size = messages[message].msg_len;
    const auto offset = static_cast<std::uint32_t>(message * kMaxDatagram);
    std::size_t segment = segmentOf(messages[message].msg_hdr);
    if (segment == 0 || segment > size) segment = size;
    if (size == 0) {
      // The cutting loop below would make no piece of an empty datagram, and it would be lost.
      in.pieces.push_back({offset, 0, message});
      continue;
    }
    // Coalesced datagrams go on as the datagrams they were.
    for (std::size_t at = 0; at < size; at += segment) {
      // In message 1, 3100 bytes with segment 1200 become pieces at 65536, 66736 and 67936 of
      // 1200, 1200 and 700 bytes.
      in.pieces.push_back({offset + static_cast<std::uint32_t>(at),
                           static_cast<std::uint32_t>(std::min(segment, size - at)), message});
    }
  }
  groupBySender(in, static_cast<std::size_t>(count));
  return static_cast<long>(in.pieces.size());
}

long receiveMessage(int fd, std::byte* buffer, std::size_t& segment) {
  iovec part{buffer, kMaxDatagram};
  Control control;
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control.bytes;
  header.msg_controllen = sizeof control.bytes;
  long n;
  do {
    n = ::recvmsg(fd, &header, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -errno;
  segment = segmentOf(header);
  // A segment that fills the whole message means a single datagram, which callers know by 0.
  if (segment >= static_cast<std::size_t>(n)) segment = 0;
  return n;
}

long sendDatagrams(int fd, const DatagramOut* datagrams, std::size_t count, SendOffload& offload) {
  Outgoing out;
  out.build(datagrams, count, offload.segmenting);
  if (out.segmented && pretendRefused.load()) {
    refuse(offload, EIO);
    out.build(datagrams, count, false);
  }
  int sent;
  do {
    // An error is returned only when the first message fails. A failure further on shows as a
    // short count, and the caller meets it when it sends the rest.
    sent = ::sendmmsg(fd, out.messages.data(), static_cast<unsigned>(out.count), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return 0;
    // Refused at the first super-datagram: the same datagrams once more, one by one.
    if (out.carried[0] > 1 && isRefusal(error)) {
      // The error belongs to the first message, so nothing has gone yet and sending everything
      // again duplicates nothing. With `segmenting` now off, the second call builds only single
      // datagrams and cannot come back here.
      refuse(offload, error);
      return sendDatagrams(fd, datagrams, count, offload);
    }
    return -error;
  }
  std::size_t went = 0;
  for (int i = 0; i < sent; ++i) went += out.carried[static_cast<std::size_t>(i)];
  return static_cast<long>(went);
}

long sendSegments(int fd, const sockaddr* to, socklen_t toLength, const std::byte* data, std::size_t n,
                  std::size_t segment, SendOffload& offload) {
  // From here on `segment` equal to `n` means one datagram, the empty one included.
  if (segment == 0 || segment >= n) segment = n;
  if (segment < n && offload.segmenting) {
    if (pretendRefused.load()) {
      refuse(offload, EIO);
    } else {
      iovec part{const_cast<std::byte*>(data), n};
      Control control;
      msghdr header{};
      header.msg_name = const_cast<sockaddr*>(to);
      header.msg_namelen = toLength;
      header.msg_iov = &part;
      header.msg_iovlen = 1;
      setSegment(header, control, segment);
      long sent;
      do {
        sent = ::sendmsg(fd, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (sent < 0 && errno == EINTR);
      // A UDP message is taken whole or not at all, so success means all `n` bytes went.
      if (sent >= 0) return static_cast<long>(n);
      const int error = errno;
      if (!isRefusal(error)) return -error;
      // Nothing went with the refused message, so the plain path starts from the first byte.
      refuse(offload, error);
    }
  }
  // One message per datagram, as many calls as the run needs.
  std::size_t done = 0;
  std::array<mmsghdr, kSendBatch> messages;
  std::array<iovec, kSendBatch> parts;
  do {
    std::size_t count = 0;
    // The second condition lets an empty datagram through exactly once: with n 0 the step is 0
    // too, and `count` ends the loop.
    for (std::size_t at = done; count < kSendBatch && (at < n || (n == 0 && count == 0)); at += segment) {
      parts[count] = iovec{const_cast<std::byte*>(data + at), std::min(segment, n - at)};
      messages[count].msg_hdr = msghdr{};
      messages[count].msg_hdr.msg_name = const_cast<sockaddr*>(to);
      messages[count].msg_hdr.msg_namelen = toLength;
      messages[count].msg_hdr.msg_iov = &parts[count];
      messages[count].msg_hdr.msg_iovlen = 1;
      ++count;
    }
    int sent;
    do {
      sent = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      const int error = errno;
      // A buffer that fills after earlier rounds is reported as progress, so the caller can go on
      // from the first unsent byte.
      if (done > 0 && (error == EAGAIN || error == EWOULDBLOCK)) return static_cast<long>(done);
      return -error;
    }
    // The last datagram may be short: three of 1200 would make 3600 for an `n` of 3100, hence the
    // limit.
    done = std::min(n, done + static_cast<std::size_t>(sent) * segment);
    if (static_cast<std::size_t>(sent) < count) return static_cast<long>(done);
  } while (done < n);
  return static_cast<long>(done);
}

int openUdpListener(std::uint16_t port, const char*& step) {
  // Set ahead of each call that can fail the open, so on an error it already names the right one.
  step = "socket";
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  // Every worker's listener joins the port, and the kernel keeps each client on one of them.
  const int on = 1;
  step = "setsockopt";
  // Must come before the bind, and each socket on the port needs it, or the later binds fail.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return failWith(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  step = "bind";
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return failWith(fd);
  // The buffer sizes are only requests: a refusal is ignored and the listener works with what it
  // has.
  askForReceiveBuffer(fd, kUdpSocketBuffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kUdpSocketBuffer, sizeof kUdpSocketBuffer);
  return fd;
}

int openUdpSession(const sockaddr* address, socklen_t length) {
  // The family comes from the target's address, so IPv4 and IPv6 targets both work.
  const int fd = ::socket(address->sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  // Connecting a UDP socket sends nothing. It fixes the peer, so receiveMessage and sendDatagrams
  // need no address and the kernel drops datagrams from other senders.
  if (::connect(fd, address, length) != 0) return failWith(fd);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kUdpSocketBuffer, sizeof kUdpSocketBuffer);
  return fd;
}

}  // namespace pf
