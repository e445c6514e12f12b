#include "forward/udp_target_dial.h"

#include "forward/datagram_calls.h"
#include "forward/dial.h"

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
    fd = openUdpSession(endpoint.data(), static_cast<socklen_t>(endpoint.size()));
    if (fd >= 0) break;
  }
  found_.clear();
  return fd < 0 ? kFailed : fd;
}

int UdpTargetDial::step(asio::io_context& lookups, EventLoop& loop, std::function<void()> resume) {
  if (answered_) {
    answered_ = false;
    const int fd = connectFound();
    traffic_.targetHealth.set(*address_, fd >= 0);
    if (fd >= 0) return fd;
  }
  while ((address_ = order_.next())) {
    auto hp = splitHostPort(*address_);
    auto literal = hp ? literalAddress(*hp) : std::nullopt;
    if (hp && !literal) {
      // Name look-ups may block: they run on Asio's resolver, and the answer comes back here.
      deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(policy_.timeout);
      auto resolver = std::make_shared<udp::resolver>(lookups);
      resolver->async_resolve(
          hp->host, hp->port,
          [self = shared_from_this(), resolver, &loop, resume = std::move(resume)](
              const boost::system::error_code& ec, const udp::resolver::results_type& results) mutable {
            std::vector<udp::endpoint> found;
            if (!ec) {
              for (const auto& r : results) found.push_back(r.endpoint());
            }
            loop.post([self, found = std::move(found), resume = std::move(resume)]() mutable {
              // An answer after the time-out counts as none.
              if (Clock::now() < self->deadline_) self->found_ = std::move(found);
              self->answered_ = true;
              resume();
            });
          });
      return kPending;
    }
    found_.clear();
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
