// Linux: the UDP side on the project's own event loops. Every worker's loop has a listener of
// the task's port (the kernel keeps each client on one of them) and the sessions of the clients
// it receives, each on a socket connected to its target.
#include <fmt/format.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error_text.h"
#include "common/per_thread.h"
#include "common/text.h"
#include "forward/client_cap_gate.h"
#include "forward/access/access_gate.h"
#include "forward/closing_ports.h"
#include "forward/udp/datagram_calls.h"
#include "forward/rate_limiter.h"
#include "forward/slots.h"
#include "forward/udp/udp_forwarder.h"
#include "forward/udp/session_refusal.h"
#include "forward/udp/udp_proxy_head.h"
#include "forward/udp/udp_serving.h"
#include "forward/udp/udp_target_dial.h"

namespace pf {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

error_code systemError(int error) { return {error, boost::system::system_category()}; }

// Batches taken from the listener, and replies from one session, before other sockets of the
// loop get their turn.
constexpr int kBatchesPerTurn = 8;
constexpr int kRepliesPerTurn = 32;

boost::asio::ip::udp::endpoint udpEndpointOf(const sockaddr_storage& address, socklen_t length) {
  boost::asio::ip::udp::endpoint endpoint;
  if (length <= endpoint.capacity()) {
    std::memcpy(endpoint.data(), &address, length);
    endpoint.resize(length);
  }
  return endpoint;
}

Clock::duration untilThen(Clock::time_point then) {
  return std::max(Clock::duration::zero(), then - Clock::now());
}

boost::asio::ip::address sourceAddress(const sockaddr_storage& from, socklen_t length) {
  boost::asio::ip::udp::endpoint endpoint;
  if (length > endpoint.capacity()) return {};
  std::memcpy(endpoint.data(), &from, length);
  endpoint.resize(length);
  return endpoint.address();
}

}  // namespace

// One client address's session: a socket connected to the target rotation chose. Replies go
// back to the client from the shard's listener, so the client sees them come from the port it
// sent to.
struct UdpSession final : EventLoop::Handler, std::enable_shared_from_this<UdpSession> {
  UdpSession(UdpShard& owner, EventLoop& loop) : shard(owner), loop_(loop) { watch.handler = this; }
  ~UdpSession() {
    if (watch.fd >= 0) loop_.close(watch);
  }
  UdpSession(const UdpSession&) = delete;
  UdpSession& operator=(const UdpSession&) = delete;

  void onReady(std::uint32_t) override;
  void onLoopClosed() override { ended = true; }

  UdpShard& shard;
  EventLoop::Watch watch;
  sockaddr_storage client{};
  socklen_t clientLength = 0;
  std::string clientText;
  // The PROXY header ahead of every datagram to the target; empty: none.
  std::string proxyHead;
  Clock::time_point createTime;
  Clock::time_point lastActive;  // either way; the cleaner's measure
  Clock::time_point lastReply;   // replies only; the read time-out's measure
  EventLoop::TimerId deadline = 0;
  EventLoop::TimerId limiterTimer = 0;
  // A reply held for the limiter or for room at the listener, and the size of the datagrams
  // it holds (0: one datagram).
  std::vector<std::byte> held;
  std::size_t heldSegment = 0;
  SendOffload offload;  // toward the target
  // Its target's count of open sessions, given back as the session ends.
  TargetLoad load;
  bool holding = false;
  ClientHold place;  // under the task's per-client cap
  bool shardWaits = false;  // the shard's datagram in hand waits for room on this socket
  bool turnDeferred = false;
  bool ended = false;

 private:
  EventLoop& loop_;
};

struct UdpShard final : EventLoop::Handler, std::enable_shared_from_this<UdpShard> {
  UdpShard(std::shared_ptr<TaskRuntime> rt, EventLoop& loop, int fd) : loop_(loop), fd_(fd), rt_(std::move(rt)) {
    watch_.fd = fd;
    watch_.handler = this;
  }
  ~UdpShard() {
    if (registered_) {
      loop_.close(watch_);
    } else if (watch_.fd >= 0) {
      ::close(watch_.fd);
    }
  }
  UdpShard(const UdpShard&) = delete;
  UdpShard& operator=(const UdpShard&) = delete;

  // On the loop's thread.
  void start();
  // Ends receiving for `why` (the stop's operation_aborted, or the listener's error) and every session.
  void end(const error_code& why);

  void onReady(std::uint32_t) override;
  void onLoopClosed() override;
  void onSessionReady(const std::shared_ptr<UdpSession>& session);

  // From any thread: ends the shard on its loop, as the stop does.
  void closeSoon(std::uint16_t port);
  int listenerFd() const { return fd_; }

 private:
  EventLoop& loop_;
  const int fd_;
  enum class Wait { None, Dial, Limiter, Room };
  enum class Sent { Yes, Full, Failed };

  void pump();
  bool handleReceived();
  const sockaddr_storage& fromOf(std::size_t piece) const { return rx_->in.from[rx_->in.pieces[piece].message]; }
  socklen_t fromLengthOf(std::size_t piece) const { return rx_->in.fromLength[rx_->in.pieces[piece].message]; }
  // The kernel refused segmentation offload on a socket: said once a run.
  void noteRefused(SendOffload& offload);
  bool flushBatch();
  void waitForRoom(UdpSession& session);
  std::shared_ptr<UdpSession> findSession(const std::string& key);
  std::shared_ptr<UdpSession> makeSession(int fd, std::size_t index, const std::string& key);
  // The datagram in hand as it goes to its session's target.
  DatagramOut outgoing(const UdpSession& session, const std::byte* data, std::size_t n) const;
  const std::string& keyOf(std::size_t index);

  void readReplies(const std::shared_ptr<UdpSession>& session);
  Sent sendToClient(const std::shared_ptr<UdpSession>& session, const std::byte* data, std::size_t n,
                    std::size_t segment);
  void hold(UdpSession& session, const std::byte* data, std::size_t n, std::size_t segment);
  void releaseHeld(const std::shared_ptr<UdpSession>& session);
  void sendWaitingReplies();
  void armDeadline(const std::shared_ptr<UdpSession>& session, Clock::duration after);
  void clean();

  // A session ends: its socket closes, its entry goes, its slot comes back, its end line shows.
  void endSession(UdpSession& session);
  // Closed by someone other than its reader (the cleaner, a failed send, the end of
  // receiving): its reader reports the closed socket first.
  void closeSession(UdpSession& session);

  EventLoop::Watch watch_;
  std::shared_ptr<TaskRuntime> rt_;  // until the end of receiving
  std::unordered_map<std::string, std::shared_ptr<UdpSession>> sessions_;
  // The batch in hand and the sends made of it, made when the first datagram waits: an idle
  // task's listeners hold no receive memory (with batches of 32 it is 6 KiB and a scratch
  // mapping per listener, which 2,000 idle tasks would pay on every worker).
  struct Receiving {
    std::unique_ptr<std::byte[]> scratch{new std::byte[kMaxDatagram * kReceiveBatch]};
    DatagramsIn in{};
    std::array<DatagramOut, kSendBatch> batch{};
  };
  std::unique_ptr<Receiving> rx_;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  // The datagram in hand: its session, whether the limiter has been paid, the dial for it.
  std::shared_ptr<UdpSession> current_;
  bool paid_ = false;
  std::shared_ptr<UdpTargetDial> dial_;
  ClientHold dialPlace_;  // the dialling client's place under the per-client cap
  Wait wait_ = Wait::None;
  EventLoop::TimerId limiterTimer_ = 0;
  bool turnDeferred_ = false;
  // Datagrams of one session going out in one system call; they point into the batch in hand.
  std::shared_ptr<UdpSession> batchSession_;
  std::size_t batchFirst_ = 0;
  std::size_t batchCount_ = 0;
  // A burst usually comes from one client: its address text is made once.
  sockaddr_storage lastFrom_{};
  socklen_t lastFromLength_ = 0;
  std::string lastKey_;
  std::vector<std::weak_ptr<UdpSession>> repliesWaiting_;  // for room at the listener
  SendOffload replyOffload_;  // of the listener, toward the clients
  EventLoop::TimerId cleaner_ = 0;
  bool registered_ = false;
  bool ended_ = false;
};

void UdpSession::onReady(std::uint32_t) {
  if (!ended) shard.onSessionReady(shared_from_this());
}

void UdpShard::start() {
  if (ended_) return;
  if (int rc = loop_.add(watch_)) return end(systemError(rc));
  registered_ = true;
  cleaner_ = loop_.after(kUdpCleanerPeriod, [self = shared_from_this()] { self->clean(); });
}

void UdpShard::onReady(std::uint32_t) {
  if (ended_) return;
  if (watch_.writable && !repliesWaiting_.empty()) sendWaitingReplies();
  if (!ended_) pump();
}

void UdpShard::onLoopClosed() {
  // The process is going: the loop has closed the sockets; nobody reads the lines any more.
  ended_ = true;
  registered_ = false;
  for (auto& [key, session] : sessions_) session->ended = true;
  sessions_.clear();
  current_.reset();
  batchSession_.reset();
  repliesWaiting_.clear();
  rt_.reset();
}

// Receives and forwards until the listener is drained, the datagram in hand has to wait, or the
// turn is spent (then the rest waits behind the loop's other sockets).
void UdpShard::pump() {
  for (int batches = 0; !ended_ && wait_ == Wait::None;) {
    if (next_ < count_ || batchCount_ > 0) {
      if (!handleReceived()) return;
      continue;
    }
    if (!watch_.readable) return;
    if (batches == kBatchesPerTurn) {
      if (!turnDeferred_) {
        turnDeferred_ = true;
        loop_.defer([self = shared_from_this()] {
          self->turnDeferred_ = false;
          self->pump();
        });
      }
      return;
    }
    if (!rx_) {
      if (!datagramWaiting(watch_.fd)) {
        watch_.readable = false;
        return;
      }
      rx_ = std::make_unique<Receiving>();
    }
    const long got = receiveDatagrams(watch_.fd, rx_->scratch.get(), rx_->in);
    if (got < 0) return end(systemError(static_cast<int>(-got)));
    if (got == 0) {
      watch_.readable = false;
      return;
    }
    ++batches;
    count_ = static_cast<std::size_t>(got);
    next_ = 0;
    // Counted on arrival, whatever becomes of them.
    std::int64_t bytes = 0;
    for (const auto& piece : rx_->in.pieces) bytes += piece.size;
    rt_->traffic()->BytesRecv.fetch_add(bytes, std::memory_order_relaxed);
  }
}

const std::string& UdpShard::keyOf(std::size_t index) {
  const socklen_t length = fromLengthOf(index);
  if (lastKey_.empty() || length != lastFromLength_ || std::memcmp(&lastFrom_, &fromOf(index), length) != 0) {
    std::memcpy(&lastFrom_, &fromOf(index), length);
    lastFromLength_ = length;
    lastKey_ = udpClientText(reinterpret_cast<const sockaddr*>(&lastFrom_), length);
  }
  return lastKey_;
}

std::shared_ptr<UdpSession> UdpShard::findSession(const std::string& key) {
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return nullptr;
  it->second->lastActive = Clock::now();
  noteSessionReused(*rt_, key);
  return it->second;
}

// Forwards the datagrams in hand; false when one of them has to wait.
bool UdpShard::handleReceived() {
  TaskRuntime& rt = *rt_;
  RateLimiter* limiter = activeLimiter(rt.config().rateLimiter.get());
  while (next_ < count_) {
    const std::byte* data = rx_->scratch.get() + rx_->in.pieces[next_].offset;
    const std::size_t n = rx_->in.pieces[next_].size;
    if (!current_) {
      const std::string& key = keyOf(next_);
      if (!dial_) current_ = findSession(key);
      if (!current_) {
        // Only a new client is checked: the sessions the list had admitted stay.
        if (!dial_ && refusedByAccess(rt_, reinterpret_cast<const sockaddr*>(&fromOf(next_)))) {
          ++next_;
          continue;
        }
        // A new client: what is batched goes first, so the order of sends follows arrivals.
        if (!flushBatch()) return false;
        if (!dial_) {
          // Dropped before the slot: a client at its address's cap takes none.
          const auto* from = reinterpret_cast<const sockaddr*>(&fromOf(next_));
          if (!passesClientCap(rt, from, fromLengthOf(next_), dialPlace_)) {
            ++next_;
            continue;
          }
          if (!tryAcquireSlot(*rt.traffic(), rt.config().maxConns, rt.connections(), false)) {
            dialPlace_.release();
            noteNewClientRefused(rt);
            ++next_;
            continue;
          }
          dial_ = std::make_shared<UdpTargetDial>(*rt.traffic(), rt.config().targets, rt.config().udpPolicy,
                                                  sourceAddress(fromOf(next_), fromLengthOf(next_)));
        }
        const int fd = dial_->step(loop_, [self = shared_from_this()] {
          if (self->ended_ || self->wait_ != Wait::Dial) return;
          self->wait_ = Wait::None;
          self->pump();
        });
        if (fd == UdpTargetDial::kPending) {
          wait_ = Wait::Dial;
          return false;
        }
        auto dial = std::move(dial_);
        if (fd < 0) {
          if (dial->outOfDescriptors()) {
            noteSessionRefused(rt, key);
          } else {
            noteDialFailed(rt, dial->failure());
          }
          releaseSlot(*rt.traffic(), rt.connections(), false);
          dialPlace_.release();
          ++next_;
          continue;
        }
        current_ = makeSession(fd, next_, key);
        if (current_) current_->load = dial->takeLoad();
        if (!current_) {
          ++next_;
          continue;
        }
      }
    }
    // Ended while this datagram waited, or too big beside its header: it has nowhere to go.
    if (current_->ended || (!current_->proxyHead.empty() && !fitsWithHeader(rt, current_->proxyHead, n))) {
      current_.reset();
      paid_ = false;
      ++next_;
      continue;
    }
    if (!limiter) {
      const bool full = batchCount_ == rx_->batch.size();
      if ((full || (batchCount_ > 0 && batchSession_ != current_)) && !flushBatch()) return false;
      batchSession_ = std::move(current_);
      rx_->batch[batchCount_++] = outgoing(*batchSession_, data, n);
      ++next_;
      continue;
    }
    // A limiter paces datagrams one by one.
    if (!paid_) {
      paid_ = true;
      if (auto until = limiter->reserveDelay(static_cast<std::int64_t>(n))) {
        wait_ = Wait::Limiter;
        limiterTimer_ = loop_.after(untilThen(*until), [self = shared_from_this()] {
          self->limiterTimer_ = 0;
          self->wait_ = Wait::None;
          self->pump();
        });
        return false;
      }
    }
    const DatagramOut out = outgoing(*current_, data, n);
    const long sent = sendDatagrams(current_->watch.fd, &out, 1, current_->offload);
    if (sent == 0) {
      waitForRoom(*current_);
      return false;
    }
    if (sent < 0) {
      noteTargetWriteFailed(rt, systemError(static_cast<int>(-sent)));
      closeSession(*current_);
    }
    current_.reset();
    paid_ = false;
    ++next_;
  }
  return flushBatch();
}

// Sends what is batched; false when the session's socket is full (the rest waits for room).
bool UdpShard::flushBatch() {
  while (batchFirst_ < batchCount_ && !batchSession_->ended) {
    const long sent = sendDatagrams(batchSession_->watch.fd, rx_->batch.data() + batchFirst_, batchCount_ - batchFirst_,
                                    batchSession_->offload);
    if (batchSession_->offload.refused) noteRefused(batchSession_->offload);
    if (sent == 0) {
      waitForRoom(*batchSession_);
      return false;
    }
    if (sent < 0) {
      noteTargetWriteFailed(*rt_, systemError(static_cast<int>(-sent)));
      closeSession(*batchSession_);
      break;
    }
    batchFirst_ += static_cast<std::size_t>(sent);
  }
  batchFirst_ = batchCount_ = 0;
  batchSession_.reset();
  return true;
}

void UdpShard::waitForRoom(UdpSession& session) {
  // Found full: the next edge says there is room again.
  session.watch.writable = false;
  session.shardWaits = true;
  wait_ = Wait::Room;
}

void UdpShard::noteRefused(SendOffload& offload) {
  noteOffloadRefused(*rt_, systemError(offload.refused));
  offload.refused = 0;
}

DatagramOut UdpShard::outgoing(const UdpSession& session, const std::byte* data, std::size_t n) const {
  const auto* head = reinterpret_cast<const std::byte*>(session.proxyHead.data());
  return DatagramOut{data, n, head, session.proxyHead.size()};
}

std::shared_ptr<UdpSession> UdpShard::makeSession(int fd, std::size_t index, const std::string& key) {
  TaskRuntime& rt = *rt_;
  // Read once per session: an edit of the task's PROXY choice applies from the next client on.
  UdpProxyHead head = udpProxyHeadFor(rt, udpEndpointOf(fromOf(index), fromLengthOf(index)));
  if (!head.failure.empty()) {
    ::close(fd);
    rt.log(head.failure);
    releaseSlot(*rt.traffic(), rt.connections(), false);
    return nullptr;
  }
  auto session = std::make_shared<UdpSession>(*this, loop_);
  session->proxyHead = std::move(head.header);
  session->watch.fd = fd;
  if (int rc = loop_.add(session->watch)) {
    ::close(fd);
    session->watch.fd = -1;
    noteDialFailed(rt, errorText(systemError(rc)));
    releaseSlot(*rt.traffic(), rt.connections(), false);
    dialPlace_.release();
    return nullptr;
  }
  session->place = std::move(dialPlace_);
  // Replies coalesced by the kernel go back to the client as the datagrams they were.
  if (int refused = askForCoalescedReceive(fd)) {
    session->offload.refused = refused;
    noteRefused(session->offload);
  }
  std::memcpy(&session->client, &fromOf(index), fromLengthOf(index));
  session->clientLength = fromLengthOf(index);
  session->clientText = key;
  session->createTime = session->lastActive = session->lastReply = Clock::now();
  sessions_[key] = session;
  noteSessionCreated(rt, key);
  armDeadline(session, std::chrono::duration_cast<Clock::duration>(rt.config().udpReadTimeout));
  return session;
}

void UdpShard::onSessionReady(const std::shared_ptr<UdpSession>& session) {
  if (session->watch.writable && session->shardWaits) {
    session->shardWaits = false;
    wait_ = Wait::None;
    pump();
  }
  if (!session->ended && session->watch.readable && !session->holding && !session->turnDeferred) readReplies(session);
}

void UdpShard::readReplies(const std::shared_ptr<UdpSession>& session) {
  TaskRuntime& rt = *rt_;
  auto& scratch = perThread([] { return std::vector<std::byte>(kMaxDatagram); });
  for (int replies = 0; replies < kRepliesPerTurn; ++replies) {
    std::size_t segment = 0;
    const long n = receiveMessage(session->watch.fd, scratch.data(), segment);
    if (n < 0) {
      if (n == -EAGAIN || n == -EWOULDBLOCK) {
        session->watch.readable = false;
        return;
      }
      noteReplyReadFailed(rt, systemError(static_cast<int>(-n)));
      return endSession(*session);
    }
    session->lastActive = session->lastReply = Clock::now();
    const auto size = static_cast<std::size_t>(n);
    if (RateLimiter* limiter = activeLimiter(rt.config().rateLimiter.get())) {
      if (auto until = limiter->reserveDelay(static_cast<std::int64_t>(size))) {
        hold(*session, scratch.data(), size, segment);
        session->limiterTimer = loop_.after(untilThen(*until), [self = shared_from_this(), session] {
          session->limiterTimer = 0;
          self->releaseHeld(session);
        });
        return;
      }
    }
    if (sendToClient(session, scratch.data(), size, segment) != Sent::Yes) return;
  }
  session->turnDeferred = true;
  loop_.defer([self = shared_from_this(), session] {
    session->turnDeferred = false;
    if (!session->ended) self->onSessionReady(session);
  });
}

UdpShard::Sent UdpShard::sendToClient(const std::shared_ptr<UdpSession>& session, const std::byte* data,
                                      std::size_t n, std::size_t segment) {
  const long sent = sendSegments(watch_.fd, reinterpret_cast<const sockaddr*>(&session->client), session->clientLength,
                                 data, n, segment, replyOffload_);
  if (replyOffload_.refused) noteRefused(replyOffload_);
  if (sent < 0 && sent != -EAGAIN) {
    noteWriteBackFailed(*rt_, systemError(static_cast<int>(-sent)));
    endSession(*session);
    return Sent::Failed;
  }
  const std::size_t went = sent < 0 ? 0 : static_cast<std::size_t>(sent);
  rt_->traffic()->BytesSent.fetch_add(static_cast<std::int64_t>(went), std::memory_order_relaxed);
  if (went == n) return Sent::Yes;
  // The listener is full: what did not go waits for room, from the first datagram left.
  if (session->holding) {
    session->held.erase(session->held.begin(), session->held.begin() + static_cast<std::ptrdiff_t>(went));
  } else {
    hold(*session, data + went, n - went, segment);
  }
  watch_.writable = false;
  repliesWaiting_.push_back(session);
  return Sent::Full;
}

void UdpShard::hold(UdpSession& session, const std::byte* data, std::size_t n, std::size_t segment) {
  session.held.assign(data, data + n);
  session.heldSegment = segment;
  session.holding = true;
}

// Sends the held reply; once it went, the session reads on.
void UdpShard::releaseHeld(const std::shared_ptr<UdpSession>& session) {
  if (session->ended || !session->holding) return;
  if (sendToClient(session, session->held.data(), session->held.size(), session->heldSegment) != Sent::Yes) return;
  session->holding = false;
  // A reply may be as large as a datagram gets; an idle session keeps no such buffer.
  std::vector<std::byte>().swap(session->held);
  onSessionReady(session);
}

void UdpShard::sendWaitingReplies() {
  auto waiting = std::move(repliesWaiting_);
  repliesWaiting_.clear();
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    auto session = waiting[i].lock();
    if (!session) continue;
    releaseHeld(session);
    if (!watch_.writable) {  // full again: the rest keep their places
      repliesWaiting_.insert(repliesWaiting_.end(), waiting.begin() + static_cast<std::ptrdiff_t>(i) + 1, waiting.end());
      return;
    }
  }
}

// Only replies renew the deadline: a target that never answers ends its session one time-out
// after the last reply (or the start), however much the client sends.
void UdpShard::armDeadline(const std::shared_ptr<UdpSession>& session, Clock::duration after) {
  session->deadline = loop_.after(after, [self = shared_from_this(), session] {
    session->deadline = 0;
    if (session->ended) return;
    const auto due = session->lastReply + std::chrono::duration_cast<Clock::duration>(self->rt_->config().udpReadTimeout);
    if (Clock::now() < due) return self->armDeadline(session, due - Clock::now());
    noteSessionTimedOut(*self->rt_, session->clientText);
    self->endSession(*session);
  });
}

void UdpShard::clean() {
  cleaner_ = 0;
  if (ended_) return;
  const auto idleLimit = 2 * std::chrono::duration_cast<Clock::duration>(rt_->config().udpReadTimeout);
  const auto now = Clock::now();
  std::vector<std::shared_ptr<UdpSession>> expired;
  for (auto& [key, session] : sessions_) {
    if (now - session->lastActive > idleLimit) expired.push_back(session);
  }
  for (auto& session : expired) closeSession(*session);
  noteSessionsExpired(*rt_, static_cast<int>(expired.size()));
  cleaner_ = loop_.after(kUdpCleanerPeriod, [self = shared_from_this()] { self->clean(); });
}

void UdpShard::endSession(UdpSession& session) {
  if (session.ended) return;
  session.ended = true;
  if (session.deadline) loop_.cancel(session.deadline);
  if (session.limiterTimer) loop_.cancel(session.limiterTimer);
  session.deadline = session.limiterTimer = 0;
  session.load.release();
  loop_.close(session.watch);
  // A datagram in hand that waited for room on this socket has nowhere to go now; the ones
  // behind it must not wait for an edge that will never come.
  if (session.shardWaits) {
    session.shardWaits = false;
    wait_ = Wait::None;
    loop_.defer([self = shared_from_this()] { self->pump(); });
  }
  // Held alive until its lines are out: the table may hold the last reference.
  auto keep = session.shared_from_this();
  auto it = sessions_.find(session.clientText);
  if (it != sessions_.end() && it->second.get() == &session) sessions_.erase(it);
  noteSessionEnded(*rt_, session.clientText, session.createTime);
  session.place.release();
}

void UdpShard::closeSession(UdpSession& session) {
  if (session.ended) return;
  noteReplyReadFailed(*rt_, boost::asio::error::operation_aborted);
  endSession(session);
}

void UdpShard::end(const error_code& why) {
  if (ended_) return;
  ended_ = true;
  noteReceiveEnded(*rt_, why);
  if (cleaner_) loop_.cancel(cleaner_);
  if (limiterTimer_) loop_.cancel(limiterTimer_);
  cleaner_ = limiterTimer_ = 0;
  if (registered_) {
    loop_.close(watch_);
  } else if (watch_.fd >= 0) {
    ::close(watch_.fd);
    watch_.fd = -1;
  }
  std::vector<std::shared_ptr<UdpSession>> open;
  for (auto& [key, session] : sessions_) open.push_back(session);
  for (auto& session : open) closeSession(*session);
  sessions_.clear();
  current_.reset();
  batchSession_.reset();
  batchFirst_ = batchCount_ = count_ = next_ = 0;
  // A dial still looking its target up held a slot and a place.
  if (dial_) releaseSlot(*rt_->traffic(), rt_->connections(), false);
  dial_.reset();
  dialPlace_.release();
  repliesWaiting_.clear();
  rx_.reset();
  auto rt = std::move(rt_);
  rt->loopEnded(false);
}

void UdpShard::closeSoon(std::uint16_t port) {
  ClosingPorts::begin(port);
  loop_.post([self = shared_from_this(), port] {
    self->end(boost::asio::error::operation_aborted);
    ClosingPorts::end(port);
  });
}

void closeUdpShard(const std::shared_ptr<UdpShard>& shard, std::uint16_t port) { shard->closeSoon(port); }

sock::Handle udpListenerHandle(const UdpShard& shard) { return shard.listenerFd(); }

Failure startUDPForwarder(const std::shared_ptr<TaskRuntime>& rt) {
  const std::string address = "0.0.0.0:" + rt->config().listenPort;
  auto port = parsePort(rt->config().listenPort);
  if (!port) return fmt::format("listen udp {}: invalid port", address);
  if (auto taken = checkUdpPortFree(address, *port)) return taken;
  std::vector<int> fds;
  for (std::size_t i = 0; i < rt->workers().size(); ++i) {
    const char* step = "";
    const int fd = openUdpListener(*port, step);
    if (fd < 0) {
      for (int open : fds) ::close(open);
      return listenErrorText("udp", address, step, systemError(-fd));
    }
    if (*port == 0) {
      sockaddr_in bound{};
      socklen_t length = sizeof bound;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) port = ntohs(bound.sin_port);
    }
    // Datagrams the kernel coalesced come in whole, at one call for many.
    if (int refused = askForCoalescedReceive(fd)) noteOffloadRefused(*rt, systemError(refused));
    fds.push_back(fd);
  }
  rt->setPort(*port);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    EventLoop& loop = rt->workers().loopAt(i);
    auto shard = std::make_shared<UdpShard>(rt, loop, fds[i]);
    rt->keepUdpShard(shard);
    rt->loopStarted(false);
    // Registered on its own loop's thread, like everything the loop watches.
    loop.post([shard] { shard->start(); });
  }
  return std::nullopt;
}

}  // namespace pf
