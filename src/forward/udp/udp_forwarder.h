#pragma once
#include <cstdint>
#include <memory>

#include "common/failure.h"
#include "forward/loop/socket_calls.h"
#include "forward/task_runtime.h"

namespace pf {

// The UDP side of a task on one worker: a listening socket (joined with the other workers'
// through SO_REUSEPORT where the system has it, so one client always lands on the same one)
// and the sessions of the clients it receives, each with a socket of its own connected to the
// target rotation chose. Touched only on its worker's thread.
struct UdpShard;

// Opens the task's UDP listeners (IPv4) and starts receiving. Returns the error text, or nullopt.
Failure startUDPForwarder(const std::shared_ptr<TaskRuntime>& runtime);

// Closes the shard's listener on its worker; its receiving then ends and closes its sessions.
void closeUdpShard(const std::shared_ptr<UdpShard>& shard, std::uint16_t port);

// The shard's listening socket, for checking its options.
sock::Handle udpListenerHandle(const UdpShard& shard);

}  // namespace pf
