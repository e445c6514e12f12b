#pragma once
// A connection that a dial on the data path's own event loop connects and its owner then only
// closes (Linux): a health probe's, or a test's.
#include <netinet/in.h>
#include <unistd.h>

#include "forward/upstream/loop_connector.h"

namespace pf {

class LoopConnection final : public LoopConnector, public EventLoop::Handler {
 public:
  explicit LoopConnection(EventLoop& loop) : loop_(loop) {}
  ~LoopConnection() { close(); }
  LoopConnection(const LoopConnection&) = delete;
  LoopConnection& operator=(const LoopConnection&) = delete;

  bool registered() const override { return !closed_; }
  // The connected socket, or -1.
  int descriptor() const { return added_ ? watch_.fd : -1; }

  int connectUpstream(const sockaddr* address, socklen_t length) override {
    closeSocket();
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return errno;
    watch_ = EventLoop::Watch{};
    watch_.fd = fd;
    watch_.handler = this;
    if (const int error = loop_.add(watch_); error != 0) {
      ::close(fd);
      watch_.fd = -1;
      return error;
    }
    added_ = true;
    if (::connect(fd, address, length) == 0) return 0;
    const int error = errno;
    if (error == EINPROGRESS || error == EINTR) return EINPROGRESS;
    closeSocket();
    return error;
  }

  void waitConnected(Duration timeout, std::function<void(int error)> done) override {
    done_ = std::move(done);
    timer_ = loop_.after(timeout, [this] {
      timer_ = 0;
      closeSocket();
      finish(ETIMEDOUT);
    });
    // A connect that ended before this wait has been reported already.
    if (watch_.writable) onReady(0);
  }

  void post(std::function<void()> task) override { loop_.post(std::move(task)); }

  void onReady(std::uint32_t) override {
    if (done_ && watch_.writable) finish(connectOutcome(watch_));
  }

  void onLoopClosed() override {
    added_ = false;
    // The wait's owner holds this probe: let go of it last, as it may free this object.
    auto done = std::move(done_);
    done_ = nullptr;
  }

  // A dial waiting on the connect learns of the close (ECANCELED), as the seam promises.
  void close() {
    closed_ = true;
    closeSocket();
    finish(ECANCELED);
  }

 private:
  void closeSocket() {
    if (added_) loop_.close(watch_);
    added_ = false;
  }

  void finish(int error) {
    if (timer_) loop_.cancel(timer_);
    timer_ = 0;
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(error);
  }

  EventLoop& loop_;
  EventLoop::Watch watch_;
  bool added_ = false;
  bool closed_ = false;
  std::function<void(int)> done_;
  EventLoop::TimerId timer_ = 0;
};

}  // namespace pf
