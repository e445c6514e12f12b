#pragma once
// A relay's sockets on Asio, for platforms without the project's own event loop (Windows).
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "forward/relay/relay_io.h"

namespace pf {

// Waits are Asio operations: a landing read is a pending read (on a completion port it costs
// nothing while the socket idles), a wait for room a pending write. Asio completes operations
// after a close too; those completions are dropped here, as closeAll() promises.
//
// A socket's error reaches the relay through the operation pending on it. A socket that none
// is pending on (its reader holds bytes for a sink that takes nothing, or has read the end) is
// looked at by a sweep every kSweepInterval while that lasts, so that a peer's reset still ends
// the relay within a second.
class AsioRelayIo final : public RelayIo {
 public:
  static constexpr std::chrono::milliseconds kSweepInterval{300};

  explicit AsioRelayIo(boost::asio::ip::tcp::socket client);
  ~AsioRelayIo() override;

  boost::asio::ip::tcp::socket& client() { return sockets_[0]; }
  boost::asio::ip::tcp::socket& upstream() { return sockets_[1]; }

  void bind(Listener& listener, std::weak_ptr<void> keepAlive) override;
  void read(Direction d, void* data, std::size_t size) override;
  void cancelRead(Direction d) override;
  // Asio learns nothing here that would prove a short read drained the socket.
  ReadResult readNow(Direction d, void* data, std::size_t size) override;
  WriteResult write(Direction d, const void* data, std::size_t size, bool endFollows) override;
  ReadResult spliceIn(Direction d, int pipeWriteEnd, std::size_t most) override;
  WriteResult spliceOut(Direction d, int pipeReadEnd, std::size_t size) override;
  void armTimer(Direction d, Duration after) override;
  void cancelTimer(Direction d) override;
  void defer(std::function<void()> task) override;
  void post(std::function<void()> task) override;
  void setNoDelay(Direction d) override;
  void shutdownWrite(Direction d) override;
  void closeAll(bool resetClient) override;
  bool open() const override;
  sock::Handle releaseUpstream() override;

 private:
  static int sourceIndex(Direction d) { return d == Direction::ToUpstream ? 0 : 1; }
  static int sinkIndex(Direction d) { return d == Direction::ToUpstream ? 1 : 0; }
  sock::Handle sourceOf(Direction d) { return sockets_[sourceIndex(d)].native_handle(); }
  sock::Handle sinkOf(Direction d) { return sockets_[sinkIndex(d)].native_handle(); }
  void writeLater(Direction d, const void* data, std::size_t size);
  void waitWritable(Direction d);

  // Starts the sweeps unless they run; after any completion or cancel that may leave a socket
  // with nothing pending on it.
  void keepWatching();
  void sweep();

  std::array<boost::asio::ip::tcp::socket, 2> sockets_;
  std::array<std::unique_ptr<boost::asio::steady_timer>, 2> timers_;
  // Bumped by cancelRead and closeAll: a completion of an older read is dropped.
  std::array<unsigned, 2> readRound_{};
  // By socket: a read whose completion the relay still takes, and writes or waits for room.
  std::array<bool, 2> reading_{};
  std::array<int, 2> writing_{};
  std::unique_ptr<boost::asio::steady_timer> sweeper_;
  bool sweeping_ = false;
  Listener* listener_ = nullptr;
  std::weak_ptr<void> keepAlive_;
  bool closed_ = false;
  // Nothing has read the client yet: its first bytes are usually there already, so the first
  // read tries at once rather than through a pending operation.
  bool clientUntried_ = true;
};

}  // namespace pf
