/*
 * Walks through a task's UDP targets until one gives an open session descriptor, without blocking
 * the event loop. step() returns that descriptor, kPending while a name look-up runs, or kFailed
 * once the order is used up. A look-up's answer is posted to the loop, which fills found_, sets
 * answered_ and calls resume, so that the next step() can complete the same target before it moves
 * on.
 */
#include "forward/udp_target_dial.h"

#include "forward/datagram_calls.h"
#include "forward/dial.h"
#include "forward/name_lookups.h"
#include "forward/self_target.h"

namespace pf {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

UdpTargetDial::UdpTargetDial(TaskRuntime& rt)
    : traffic_(*rt.traffic),
      targets_(rt.config.targets),
      policy_(rt.config.udpPolicy),
      order_(traffic_, targets_, policy_) {}

std::string UdpTargetDial::failure() const { return targets_.empty() ? kErrNoTarget : kErrAllTargetsFailed; }

int UdpTargetDial::connectFound() {
  int fd = kFailed;
  for (const auto& endpoint : found_) {
    // One address that reaches the own listener gives up the whole target, even when later
    // addresses remain.
    if (reachesOwnListener(endpoint.address(), endpoint.port(), policy_.ownPort)) {
      fd = kFailed;
      break;
    }
    fd = openUdpSession(endpoint.data(), static_cast<socklen_t>(endpoint.size()));
    if (fd >= 0) break;
  }
  found_.clear();
  return fd < 0 ? kFailed : fd;
}

int UdpTargetDial::step(EventLoop& loop, std::function<void()> resume) {
  if (answered_) {
    answered_ = false;
    const int fd = connectFound();
    // address_ still names the target that was looked up, as order_.next() has not run since.
    traffic_.targetHealth.set(*address_, fd >= 0);
    if (fd >= 0) return fd;
  }
  while ((address_ = order_.next())) {
    auto hp = splitHostPort(*address_);
    auto literal = hp ? literalAddress(*hp) : std::nullopt;
    if (hp && !literal) {
      // Name look-ups may block: they run off the loop, and the answer comes back here.
      deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(policy_.timeout);
      NameLookups::process().lookup(
          hp->host, hp->port, [self = shared_from_this(), &loop, resume = std::move(resume)](const LookupAnswer& answer) {
            std::vector<udp::endpoint> found;
            for (const auto& address : answer.addresses) found.emplace_back(address, answer.port);
            loop.post([self, found = std::move(found), resume]() mutable {
              // An answer after the time-out counts as none.
              if (Clock::now() < self->deadline_) self->found_ = std::move(found);
              // Set for a late answer too: found_ is then empty, so step() marks the target as
              // failed.
              self->answered_ = true;
              resume();
            });
          });
      return kPending;
    }
    found_.clear();
    // A malformed address or a port such as 70000 leaves found_ empty, so connectFound() returns
    // kFailed.
    if (literal && literal->port <= 65535) {
      found_.emplace_back(literal->ip, static_cast<unsigned short>(literal->port));
    }
    const int fd = connectFound();
    traffic_.targetHealth.set(*address_, fd >= 0);
    if (fd >= 0) return fd;
  }
  return kFailed;
}

}  // namespace pf
