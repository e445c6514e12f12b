// Health probes on the data path's own event loop (Linux): the loop's timers, and a probe
// connection dialled the way a relay's upstream is.
#include "forward/upstream/loop_connection.h"
#include "forward/upstream/loop_dial.h"
#include "forward/health/probe_io.h"

namespace pf {

namespace {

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
    auto probe = std::make_shared<LoopConnection>(loop_);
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
