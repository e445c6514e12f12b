#include "cmd/signals.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace pf {
namespace {

struct ExitRequest {
  std::mutex mu;
  std::condition_variable raised;
  bool pending = false;
};

ExitRequest& exitRequest() {
  static ExitRequest request;
  return request;
}

// Runs on a thread the system starts for each console event. Ctrl+C, Ctrl+Break and closing
// the console window all ask for the graceful shutdown; the handler then waits, because for
// the close event the system ends the process as soon as the handler returns, and the watcher
// ends the process itself once the shutdown is done.
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      ExitRequest& request = exitRequest();
      {
        std::lock_guard lock(request.mu);
        request.pending = true;
      }
      request.raised.notify_all();
      ::Sleep(INFINITE);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

// Windows delivers console events to a handler thread of their own: nothing to block.
void blockExitSignals() {}

void startSignalWatcher(std::function<void()> onSignal) {
  std::thread([onSignal = std::move(onSignal)] {
    ExitRequest& request = exitRequest();
    std::unique_lock lock(request.mu);
    request.raised.wait(lock, [&] { return request.pending; });
    lock.unlock();
    onSignal();
  }).detach();
  ::SetConsoleCtrlHandler(&onConsoleEvent, TRUE);
}

}  // namespace pf
