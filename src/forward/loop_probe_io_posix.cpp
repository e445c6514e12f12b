// Health probes on the data path's own event loop (Linux): the loop's timers, and a probe
// connection dialled the way a relay's upstream is.
#include <netinet/in.h>
#include <unistd.h>

#include "forward/loop_connector.h"
#include "forward/loop_dial.h"
#include "forward/probe_io.h"

namespace pf {

namespace {

// One probe's connection: connected, then closed again.
class LoopProbe final : public LoopConnector, public EventLoop::Handler {
 public:
  explicit LoopProbe(EventLoop& loop) : loop_(loop) {}
  ~LoopProbe() { close(); }
  LoopProbe(const LoopProbe&) = delete;
  LoopProbe& operator=(const LoopProbe&) = delete;

  bool registered() const override { return !closed_; }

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

  void close() {
    closed_ = true;
    if (timer_) loop_.cancel(timer_);
    timer_ = 0;
    closeSocket();
    done_ = nullptr;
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

class LoopProbeIo final : public ProbeIo {
 public:
  explicit LoopProbeIo(EventLoop& loop) : loop_(loop) {}

  void post(std::function<void()> task) override { loop_.post(std::move(task)); }

  // The task holds the checker, and with it this object, until it has run or been cancelled.
  void startTimer(Duration delay, std::function<void()> task) override {
    cancelTimer();
    timer_ = loop_.after(delay, [this, task = std::move(task)] {
      timer_ = 0;
      task();
    });
  }

  void cancelTimer() override {
    if (timer_) loop_.cancel(timer_);
    timer_ = 0;
  }

  void probe(const std::string& address, Duration timeout, std::function<void(Failure)> done) override {
    auto probe = std::make_shared<LoopProbe>(loop_);
    dialOnLoop(*probe, probe, address, timeout, 0, [probe, done = std::move(done)](Failure failure) {
      probe->close();
      done(std::move(failure));
    });
  }

 private:
  EventLoop& loop_;
  EventLoop::TimerId timer_ = 0;
};

}  // namespace

std::unique_ptr<ProbeIo> makeLoopProbeIo(EventLoop& loop) {
  return std::make_unique<LoopProbeIo>(loop);
}

}  // namespace pf
