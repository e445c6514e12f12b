#pragma once
// Dialling a relay's upstream on the data path's own event loop (Linux).
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/failure.h"
#include "common/time_text.h"
#include "forward/loop_connector.h"
#include "forward/target_rotation.h"

namespace pf {

// Connects `io`'s socket to `address` within `timeout`, on the io's loop: a non-blocking
// connect whose end the loop reports, so a relay's upstream is registered once, as the relay's.
// IP literals connect at once; host names are looked up on `lookups` (an Asio context, off the
// loop) at each dial. `done` runs on the loop with nothing or the failure's text, worded as
// dialTcp words it. `keepAlive` (the io's owner) is held until then.
void dialOnLoop(LoopConnector& io, std::shared_ptr<void> keepAlive, const std::string& address, Duration timeout,
                boost::asio::io_context& lookups, std::function<void(Failure)> done);

// The same through the task's rotation (see dialWithRotation): each outcome is recorded in the
// task's target marks. `targets` must outlive the dial.
void dialWithRotationOnLoop(LoopConnector& io, std::shared_ptr<void> keepAlive, TaskTraffic& task,
                            const std::vector<std::string>& targets, RotationPolicy policy,
                            boost::asio::io_context& lookups, std::function<void(Failure)> done);

}  // namespace pf
