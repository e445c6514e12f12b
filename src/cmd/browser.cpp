#include "cmd/browser.h"

#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;
#endif

namespace pf {
namespace {

// The command line that hands a URL to the user's default browser.
std::vector<std::string> openerCommand(const std::string& url) {
#if defined(_WIN32)
  return {"rundll32", "url.dll,FileProtocolHandler", url};
#elif defined(__APPLE__)
  return {"open", url};
#else
  return {"xdg-open", url};
#endif
}

#if !defined(_WIN32) && !defined(__APPLE__)
bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}
#endif

std::optional<std::string> startDetached(const std::vector<std::string>& command) {
#ifdef _WIN32
  return "starting " + command.front() + " is not implemented on this platform";
#else
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0)
    return "cannot start " + command.front() + ": " + std::generic_category().message(rc);

  // Reaping on the side keeps the caller from waiting on the browser and leaves no zombie behind.
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // The opener runs all the same; only its exit status stays unclaimed.
  }
  return std::nullopt;
#endif
}

}  // namespace

std::optional<std::string> launchBrowser(const std::string& url) {
#if !defined(_WIN32) && !defined(__APPLE__)
  if (!hasDisplay()) return "no display available (DISPLAY and WAYLAND_DISPLAY are unset)";
#endif
  return startDetached(openerCommand(url));
}

}  // namespace pf
