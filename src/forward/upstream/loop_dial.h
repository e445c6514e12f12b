#pragma once
// Dialling a relay's upstream on the data path's own event loop (Linux).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/failure.h"
#include "common/time_text.h"
#include "forward/upstream/loop_connector.h"
#include "forward/upstream/target_rotation.h"

namespace pf {

// Connects `io`'s socket to `address` within `timeout`, on the io's loop: a non-blocking
// connect whose end the loop reports, so a relay's upstream is registered once, as the relay's.
// IP literals connect at once; host names are looked up off the loop (NameLookups) at each
// dial. `done` runs on the loop with nothing or the failure's text, worded as dialTcp words it,
// whose refusal of the own listener on `ownPort` it shares. `keepAlive` (the io's owner) is
// held until then.
void dialOnLoop(LoopConnector& io, std::shared_ptr<void> keepAlive, const std::string& address, Duration timeout,
                std::uint16_t ownPort, std::function<void(Failure)> done);

// The same through the task's rotation (see dialWithRotation): each outcome is recorded in the
// task's target marks. `targets` must outlive the dial; `client` is the client's address, which
// the source hash picks by. `done` also gets the connected target's share of the open connections.
void dialWithRotationOnLoop(LoopConnector& io, std::shared_ptr<void> keepAlive, TaskTraffic& task,
                            const std::vector<std::string>& targets, RotationPolicy policy,
                            const boost::asio::ip::address& client, std::function<void(Failure, TargetLoad)> done);

}  // namespace pf
