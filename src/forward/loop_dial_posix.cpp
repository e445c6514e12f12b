/*
 * Connects an upstream socket on the io's event loop without blocking it. A rotation dial takes
 * one target at a time and starts a single-address dial for it; that dial turns the address into
 * endpoints, directly or through a look-up that posts its answer back to the loop, and tries them
 * in order. Pending callbacks hold the dial objects, which in turn hold the io's owner, so the
 * caller need not keep them. Each dial gives up its completion callback before calling it, so it
 * runs at most once.
 */
#include "forward/loop_dial.h"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <cerrno>

#include "common/error_text.h"
#include "forward/dial.h"
#include "forward/name_lookups.h"
#include "forward/self_target.h"

namespace pf {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

// One dial of one address: resolve, then try each endpoint until one connects.
class LoopDial : public std::enable_shared_from_this<LoopDial> {
 public:
  // The deadline is fixed at construction, so the look-up and all endpoints share one timeout.
  LoopDial(LoopConnector& io, std::shared_ptr<void> keepAlive, std::string address, Duration timeout,
           std::uint16_t ownPort, std::function<void(Failure)> done)
      : io_(io),
        keepAlive_(std::move(keepAlive)),
        address_(std::move(address)),
        deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout)),
        ownPort_(ownPort),
        done_(std::move(done)) {}

  void begin() {
    auto hp = splitHostPort(address_);
    if (!hp) return fail("missing port in address");
    if (auto literal = literalAddress(*hp)) {
      // Checked before the cast, which would wrap: port 70000 would become 4464.
      if (literal->port > 65535) return fail("invalid port");
      endpoints_.emplace_back(literal->ip, static_cast<unsigned short>(literal->port));
      return connectNext();
    }
    // Name look-ups may block: they run off the loop, and the answer comes back here.
    NameLookups::process().lookup(hp->host, hp->port, [self = shared_from_this(), host = hp->host](
                                                          const LookupAnswer& answer) {
      std::vector<tcp::endpoint> found;
      for (const auto& address : answer.addresses) found.emplace_back(address, answer.port);
      // Only the copied answer crosses over; the dial's own fields are touched back on the loop.
      self->io_.post([self, rec = answer.error, host, found = std::move(found)]() mutable {
        self->resolved(rec, host, std::move(found));
      });
    });
  }

 private:
  void resolved(const boost::system::error_code& ec, const std::string& host, std::vector<tcp::endpoint> found) {
    // The look-up has used part of the timeout: an answer that comes too late fails the dial even
    // if it brought addresses.
    if (Clock::now() >= deadline_) return fail("i/o timeout");
    if (ec) return fail(fmt::format("lookup {}: {}", host, errorText(ec)));
    if (found.empty()) return fail(fmt::format("lookup {}: no such host", host));
    endpoints_ = std::move(found);
    connectNext();
  }

  // Runs again after each failed wait and resumes at next_, so no endpoint is tried twice.
  void connectNext() {
    // All endpoints are checked before the first connect: one that leads back to the own listener
    // fails the dial, even if others would not.
    for (const tcp::endpoint& endpoint : endpoints_) {
      if (reachesOwnListener(endpoint.address(), endpoint.port(), ownPort_)) return fail(kErrOwnListener);
    }
    while (next_ < endpoints_.size()) {
      // A relay closed meanwhile (a stop) has no use for an upstream.
      if (!io_.registered()) return fail("use of closed network connection");
      const auto now = Clock::now();
      if (now >= deadline_) return fail("i/o timeout");
      const tcp::endpoint& endpoint = endpoints_[next_++];
      const int rc = io_.connectUpstream(endpoint.data(), static_cast<socklen_t>(endpoint.size()));
      if (rc == 0) return succeed();
      // An immediate refusal costs no wait; the loop goes straight to the next endpoint.
      if (rc != EINPROGRESS) {
        lastError_ = rc;
        continue;
      }
      // The wait gets all the time left: with a 10 s timeout and a first endpoint refused after 3
      // s, the second has 7 s. ETIMEDOUT therefore ends the dial instead of moving on.
      io_.waitConnected(deadline_ - now, [self = shared_from_this()](int error) {
        // Tested before the error, so a relay closed during the wait is reported as closed
        // whatever the wait returned.
        if (!self->io_.registered()) return self->fail("use of closed network connection");
        if (error == 0) return self->succeed();
        if (error == ETIMEDOUT) return self->fail("i/o timeout");
        self->lastError_ = error;
        self->connectNext();
      });
      return;
    }
    // Reached when every endpoint has failed; only the last one's error is reported.
    fail("connect: " + errorText(boost::system::error_code(lastError_, boost::system::system_category())));
  }

  void succeed() { finish(std::nullopt); }
  void fail(const std::string& why) { finish(fmt::format("dial tcp {}: {}", address_, why)); }

  void finish(Failure failure) {
    // Emptied before the call: a repeated finish does nothing, and whatever the callback holds is
    // released when this returns.
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(std::move(failure));
  }

  LoopConnector& io_;
  std::shared_ptr<void> keepAlive_;
  const std::string address_;
  const Clock::time_point deadline_;
  const std::uint16_t ownPort_;
  std::function<void(Failure)> done_;
  std::vector<tcp::endpoint> endpoints_;
  std::size_t next_ = 0;
  int lastError_ = EHOSTUNREACH;
};

// One dial through the rotation: each target in turn until one connects.
class RotationDial : public std::enable_shared_from_this<RotationDial> {
 public:
  RotationDial(LoopConnector& io, std::shared_ptr<void> keepAlive, TaskTraffic& task,
               const std::vector<std::string>& targets, RotationPolicy policy, std::function<void(Failure)> done)
      : io_(io),
        keepAlive_(std::move(keepAlive)),
        task_(task),
        policy_(policy),
        order_(task, targets, policy_),
        done_(std::move(done)) {}

  void next() {
    const std::string* address = order_.next();
    if (!address) return finish(kErrAllTargetsFailed);
    // Each target gets the full timeout anew: three targets at 5 s each may take about 15 s. The
    // address pointer is kept until the outcome is recorded.
    dialOnLoop(io_, keepAlive_, *address, policy_.timeout, policy_.ownPort,
               [self = shared_from_this(), address](Failure failure) {
                 // A dial cut short by a stop says nothing about the target.
                 if (!self->io_.registered()) return self->finish(std::move(failure));
                 self->task_.targetHealth.set(*address, !failure);
                 // The texts of earlier failures are dropped; if no target connects, the caller
                 // gets only the general error.
                 if (!failure) return self->finish(std::nullopt);
                 self->next();
               });
  }

  void finish(Failure failure) {
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(std::move(failure));
  }

 private:
  LoopConnector& io_;
  std::shared_ptr<void> keepAlive_;
  TaskTraffic& task_;
  // Must stay declared before order_, whose initialiser reads it.
  const RotationPolicy policy_;
  RotationOrder order_;
  std::function<void(Failure)> done_;
};

}  // namespace

void dialOnLoop(LoopConnector& io, std::shared_ptr<void> keepAlive, const std::string& address, Duration timeout,
                std::uint16_t ownPort, std::function<void(Failure)> done) {
  // The dial must be owned by a shared_ptr before begin, which calls shared_from_this. `done` may
  // run before this returns, for instance on a malformed address.
  std::make_shared<LoopDial>(io, std::move(keepAlive), address, timeout, ownPort, std::move(done))->begin();
}

void dialWithRotationOnLoop(LoopConnector& io, std::shared_ptr<void> keepAlive, TaskTraffic& task,
                            const std::vector<std::string>& targets, RotationPolicy policy,
                            std::function<void(Failure)> done) {
  if (targets.empty()) {
    done(std::string(kErrNoTarget));
    return;
  }
  std::make_shared<RotationDial>(io, std::move(keepAlive), task, targets, policy, std::move(done))->next();
}

}  // namespace pf
