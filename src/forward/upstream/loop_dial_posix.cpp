#include "forward/upstream/loop_dial.h"

#include <boost/asio/ip/tcp.hpp>
#include <cerrno>

#include "forward/upstream/dial.h"
#include "forward/upstream/name_lookups.h"
#include "forward/upstream/self_target.h"

namespace pf {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

// Calls `done` at most once: whatever ends a dial first (an answer, a time-out, a close) ends it.
void callOnce(std::function<void(Failure)>& done, Failure failure) {
  // done is emptied before the call, so that a second ending reached from inside the callback
  // finds nothing to call. The explicit reset is needed because a moved-from std::function has an
  // unspecified value.
  auto call = std::move(done);
  done = nullptr;
  if (call) call(std::move(failure));
}

// One dial of one address: resolve, then try each endpoint until one connects.
class LoopDial : public std::enable_shared_from_this<LoopDial> {
 public:
  LoopDial(LoopConnector& io, std::shared_ptr<void> keepAlive, std::string address, Duration timeout,
           std::uint16_t ownPort, std::function<void(Failure)> done)
      : io_(io),
        keepAlive_(std::move(keepAlive)),
        address_(std::move(address)),
        deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout)),
        ownPort_(ownPort),
        done_(std::move(done)) {}

  void begin() {
    DialPlan plan = planDial(address_);
    if (plan.why) return fail(*plan.why);
    if (!plan.lookup) return connectFirst(std::move(plan.endpoints));
    // Name look-ups may block: they run off the loop, and the answer comes back here.
    NameLookups::process().lookup(plan.lookup->host, plan.lookup->port,
                                  [self = shared_from_this(), host = plan.lookup->host](const LookupAnswer& answer) {
                                    // Only posts, so that resolved() and the connects after it run
                                    // on the loop and the members need no lock. The answer is
                                    // copied into the task.
                                    self->io_.post([self, host, answer]() { self->resolved(host, answer); });
                                  });
  }

 private:
  void resolved(const std::string& host, const LookupAnswer& answer) {
    // No timer runs during the look-up, so the deadline is tested when the answer arrives.
    if (Clock::now() >= deadline_) return fail(dialWhy::kTimeout);
    DialPlan plan = planFromAnswer(host, answer.error, answer.addresses, answer.port);
    if (plan.why) return fail(*plan.why);
    connectFirst(std::move(plan.endpoints));
  }

  void connectFirst(std::vector<tcp::endpoint> endpoints) {
    if (anyReachesOwnListener(endpoints, ownPort_)) return fail(kErrOwnListener);
    endpoints_ = std::move(endpoints);
    connectNext();
  }

  // Loops over connects that fail at once and is called again after a pending one fails; next_
  // keeps the place. If the first of three endpoints fails at once and the second is pending,
  // next_ is 2 during the wait, and a failure goes on with the third.
  void connectNext() {
    while (next_ < endpoints_.size()) {
      // A relay closed meanwhile (a stop) has no use for an upstream.
      if (!io_.registered()) return fail(dialWhy::kClosed);
      const auto now = Clock::now();
      if (now >= deadline_) return fail(dialWhy::kTimeout);
      const tcp::endpoint& endpoint = endpoints_[next_++];
      const int rc = io_.connectUpstream(endpoint.data(), static_cast<socklen_t>(endpoint.size()));
      if (rc == 0) return succeed();
      if (rc != EINPROGRESS) {
        lastError_ = rc;
        continue;
      }
      // The wait gets what is left, not the full timeout: with 5 s in all and 2 s spent, 3 s.
      // Using the same now as the check above keeps it positive.
      io_.waitConnected(deadline_ - now, [self = shared_from_this()](int error) {
        // Tested before error, so that a stop ends the dial instead of moving it to another
        // endpoint.
        if (!self->io_.registered()) return self->fail(dialWhy::kClosed);
        if (error == 0) return self->succeed();
        // The deadline is shared by all endpoints, so a time-out leaves no time for the next one.
        if (error == ETIMEDOUT) return self->fail(dialWhy::kTimeout);
        self->lastError_ = error;
        self->connectNext();
      });
      return;
    }
    fail(dialWhy::connectFailed(boost::system::error_code(lastError_, boost::system::system_category())));
  }

  void succeed() { finish(std::nullopt); }
  void fail(std::string_view why) { finish(dialFailure("tcp", address_, why)); }

  void finish(Failure failure) { callOnce(done_, std::move(failure)); }

  LoopConnector& io_;
  // Keeps the object behind io_ alive. A connector that stores the wait's callback thereby holds
  // its own owner through this dial, until it lets go of that callback.
  std::shared_ptr<void> keepAlive_;
  const std::string address_;
  const Clock::time_point deadline_;
  const std::uint16_t ownPort_;
  std::function<void(Failure)> done_;
  std::vector<tcp::endpoint> endpoints_;
  std::size_t next_ = 0;
  // Planning gives either a reason or at least one endpoint, so this start value would show only
  // for an empty list.
  int lastError_ = EHOSTUNREACH;
};

// A RotationDial carried by the loop: one target after another until one connects.
class LoopRotation : public std::enable_shared_from_this<LoopRotation> {
 public:
  LoopRotation(LoopConnector& io, std::shared_ptr<void> keepAlive, TaskTraffic& task,
               const std::vector<std::string>& targets, RotationPolicy policy, const asio::ip::address& client,
               std::function<void(Failure, TargetLoad)> done)
      : io_(io),
        keepAlive_(std::move(keepAlive)),
        policy_(policy),
        rotation_(task, targets, policy_, client),
        done_(std::move(done)) {}

  void next() {
    const std::string* address = rotation_.next();
    if (!address) return finish(rotation_.failure());
    // May call back before it returns, as for an address without a port, so next() can nest and
    // nothing should follow this call.
    dialOnLoop(io_, keepAlive_, *address, policy_.timeout, policy_.ownPort,
               [self = shared_from_this()](Failure failure) {
                 // A stop is settled as Stopped rather than Failed, and no further target is
                 // tried.
                 if (!self->io_.registered()) {
                   self->rotation_.settle(RotationDial::Outcome::Stopped);
                   return self->finish(std::move(failure));
                 }
                 self->rotation_.settle(failure ? RotationDial::Outcome::Failed : RotationDial::Outcome::Connected);
                 if (!failure) return self->finish(std::nullopt);
                 self->next();
               });
  }

 private:
  void finish(Failure failure) {
    auto call = std::move(done_);
    done_ = nullptr;
    if (call) call(std::move(failure), rotation_.takeLoad());
  }

  LoopConnector& io_;
  std::shared_ptr<void> keepAlive_;
  const RotationPolicy policy_;
  RotationDial rotation_;
  std::function<void(Failure, TargetLoad)> done_;
};

}  // namespace

void dialOnLoop(LoopConnector& io, std::shared_ptr<void> keepAlive, const std::string& address, Duration timeout,
                std::uint16_t ownPort, std::function<void(Failure)> done) {
  // The temporary pointer lasts only until begin() returns; from then on a dial still in progress
  // is held by its callbacks.
  std::make_shared<LoopDial>(io, std::move(keepAlive), address, timeout, ownPort, std::move(done))->begin();
}

void dialWithRotationOnLoop(LoopConnector& io, std::shared_ptr<void> keepAlive, TaskTraffic& task,
                            const std::vector<std::string>& targets, RotationPolicy policy,
                            const asio::ip::address& client, std::function<void(Failure, TargetLoad)> done) {
  std::make_shared<LoopRotation>(io, std::move(keepAlive), task, targets, policy, client, std::move(done))->next();
}

}  // namespace pf
