// Health probes on Asio: a strand of one io_context, its timer, and dialTcp.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "forward/upstream/dial.h"
#include "forward/health/probe_io.h"

namespace pf {

namespace asio = boost::asio;

namespace {

// The strand runs posted tasks, timer handlers and probe completions one at a time, so the
// checker's plain fields need no lock even if several threads run the io_context.
class AsioProbeIo final : public ProbeIo {
 public:
  explicit AsioProbeIo(asio::io_context& io) : strand_(asio::make_strand(io)), timer_(strand_) {}

  void post(std::function<void()> task) override { asio::post(strand_, std::move(task)); }

  void startTimer(Duration delay, std::function<void()> task) override {
    timer_.expires_after(delay);
    timer_.async_wait([task = std::move(task)](boost::system::error_code ec) {
      // A cancelled wait ends with an error and drops its task unrun. One that had already expired
      // and was queued still runs it, so the task has to check for a stop itself.
      if (!ec) task();
    });
  }

  void cancelTimer() override { timer_.cancel(); }

  void probe(const std::string& address, Duration timeout, std::function<void(Failure)> done) override {
    asio::co_spawn(strand_, dialTcp(strand_, address, timeout),
                   [done = std::move(done)](std::exception_ptr e, TcpDial dialled) {
                     // A dial that throws leaves no result in dialled, so it is turned into a
                     // failure here and done still runs.
                     if (e) return done(std::string("probe failed"));
                     boost::system::error_code ignored;
                     if (dialled.socket) dialled.socket->close(ignored);
                     done(std::move(dialled.error));
                   });
  }

 private:
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
};

}  // namespace

std::unique_ptr<ProbeIo> makeAsioProbeIo(asio::io_context& io) { return std::make_unique<AsioProbeIo>(io); }

}  // namespace pf
