#include "forward/udp/udp_target_dial.h"

#include "forward/udp/datagram_calls.h"
#include "forward/udp/session_refusal.h"
#include "forward/upstream/dial.h"
#include "forward/upstream/name_lookups.h"
#include "forward/upstream/self_target.h"

namespace pf {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

UdpTargetDial::UdpTargetDial(TaskTraffic& task, const std::vector<std::string>& targets, RotationPolicy policy,
                             const asio::ip::address& client)
    : policy_(policy), rotation_(task, targets, policy_, client) {}

std::string UdpTargetDial::failure() const { return rotation_.failure(); }

int UdpTargetDial::connectFound() {
  int fd = kFailed;
  if (!anyReachesOwnListener(found_, policy_.ownPort)) {
    for (const auto& endpoint : found_) {
      fd = openUdpSession(endpoint.data(), static_cast<socklen_t>(endpoint.size()));
      if (fd >= 0) break;
      if (pf::outOfDescriptors(-fd)) {
        outOfDescriptors_ = true;
        found_.clear();
        rotation_.settle(RotationDial::Outcome::Stopped);
        return kFailed;
      }
    }
  }
  found_.clear();
  rotation_.settle(fd >= 0 ? RotationDial::Outcome::Connected : RotationDial::Outcome::Failed);
  return fd < 0 ? kFailed : fd;
}

int UdpTargetDial::step(EventLoop& loop, std::function<void()> resume) {
  if (answered_) {
    answered_ = false;
    const int fd = connectFound();
    if (fd >= 0 || outOfDescriptors_) return fd;
  }
  while (const std::string* address = rotation_.next()) {
    DialPlan plan = planDial(*address);
    if (plan.lookup) {
      // Name look-ups may block: they run off the loop, and the answer comes back here.
      deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(policy_.timeout);
      NameLookups::process().lookup(
          plan.lookup->host, plan.lookup->port,
          [self = shared_from_this(), &loop, host = plan.lookup->host, resume = std::move(resume)](
              const LookupAnswer& answer) {
            loop.post([self, host, answer, resume]() {
              // An answer after the time-out counts as none.
              if (Clock::now() < self->deadline_) {
                self->found_ = planFromAnswer(host, answer.error, answer.addresses, answer.port).endpoints;
              }
              self->answered_ = true;
              resume();
            });
          });
      return kPending;
    }
    found_ = std::move(plan.endpoints);
    const int fd = connectFound();
    if (fd >= 0 || outOfDescriptors_) return fd;
  }
  return kFailed;
}

}  // namespace pf
