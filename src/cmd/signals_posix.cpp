#include "cmd/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace pf {
namespace {

sigset_t exitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockExitSignals() {
  sigset_t set = exitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that vanishes mid-write must give an error, not end the process.
  signal(SIGPIPE, SIG_IGN);
}

void startSignalWatcher(std::function<void()> onSignal) {
  std::thread([onSignal = std::move(onSignal)] {
    sigset_t set = exitSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    onSignal();
  }).detach();
}

}  // namespace pf
