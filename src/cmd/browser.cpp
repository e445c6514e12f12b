#include "cmd/browser.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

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

#ifndef _WIN32
// systemd gives each service it starts an INVOCATION_ID and, with its output in the journal,
// JOURNAL_STREAM ("device:inode" of that stream). A shell started from a service inherits both,
// but its output is a terminal then: only a matching stream tells the service itself.
bool startedByServiceManager() {
  const char* id = std::getenv("INVOCATION_ID");
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (id == nullptr || *id == '\0' || stream == nullptr) return false;
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 &&
        std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) == stream)
      return true;
  }
  return false;
}
#endif

#if !defined(_WIN32) && !defined(__APPLE__)
bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}
#endif

Failure startDetached(const std::vector<std::string>& command) {
#ifdef _WIN32
  // One command line; only the URL can hold spaces or quotes, and it is quoted.
  std::wstring line;
  for (const std::string& arg : command) {
    if (!line.empty()) line += L' ';
    std::wstring wide(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, arg.data(),
                                                                      static_cast<int>(arg.size()), nullptr, 0)),
                      L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, arg.data(), static_cast<int>(arg.size()), wide.data(),
                          static_cast<int>(wide.size()));
    if (wide.find_first_of(L" \t\"") == std::wstring::npos) {
      line += wide;
    } else {
      line += L'"';
      for (wchar_t c : wide) {
        if (c == L'"') line += L'\\';
        line += c;
      }
      line += L'"';
    }
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process))
    return "cannot start " + command.front() + ": " + std::system_category().message(static_cast<int>(::GetLastError()));
  // Nothing waits for the opener; its handles are not needed.
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return std::nullopt;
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

Failure launchBrowser(const std::string& url) {
#ifndef _WIN32
  // The operator of a service opens the panel from a browser of their own.
  if (startedByServiceManager())
    return "started by the service manager (its output goes to the journal)";
#endif
#if !defined(_WIN32) && !defined(__APPLE__)
  if (!hasDisplay()) return "no display available (DISPLAY and WAYLAND_DISPLAY are unset)";
#endif
  return startDetached(openerCommand(url));
}

}  // namespace pf
