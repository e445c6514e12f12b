#pragma once
// Where a health checker's timer and probes run: the data path's own event loop on Linux,
// Asio's io_context (completion ports) elsewhere. The checker is written once against this.
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>

#include "common/failure.h"
#include "common/time_text.h"
#ifdef __linux__
#include "forward/loop/event_loop.h"
#endif

namespace pf {

class ProbeIo {
 public:
  virtual ~ProbeIo() = default;
  // Runs `task` where the checker runs, after what is queued there; safe from any thread.
  virtual void post(std::function<void()> task) = 0;
  // Runs `task` after `delay` unless cancelTimer() comes first; one timer at a time. Both
  // only where the checker runs.
  virtual void startTimer(Duration delay, std::function<void()> task) = 0;
  virtual void cancelTimer() = 0;
  // Opens a TCP connection to `address` within `timeout` and closes it again; `done` runs
  // where the checker runs, with nothing or the failure's text ("dial tcp …: connect: …").
  virtual void probe(const std::string& address, Duration timeout, std::function<void(Failure)> done) = 0;
};

std::unique_ptr<ProbeIo> makeAsioProbeIo(boost::asio::io_context& io);
#ifdef __linux__
// Host names are looked up off the loop (NameLookups).
std::unique_ptr<ProbeIo> makeLoopProbeIo(EventLoop& loop);
#endif

}  // namespace pf
