#pragma once
#include <functional>

namespace pf {

// Blocks the interrupt and termination signals in the calling thread and every
// thread it starts afterwards, so that only the watcher receives them.
void blockExitSignals();

// Starts the watcher thread: it waits for the first interrupt or termination
// signal and then runs `onSignal` once. Later signals are not acted on.
void startSignalWatcher(std::function<void()> onSignal);

}  // namespace pf
