#pragma once
// A child program the test starts, kills and waits for, on Linux (fork and exec) and on
// Windows (CreateProcess). The helper program lives beside the test program on Windows, so
// its path does not depend on how a Windows process sees the build folder.
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

namespace pf::test {

class ChildProcess {
 public:
  // Starts the test helper with `args`; check running() for success.
  explicit ChildProcess(const std::vector<std::string>& args) {
#ifdef _WIN32
    std::wstring cmd = quote(helperPath().wstring());
    for (const auto& a : args) cmd += L" " + quote(std::filesystem::path(a).wstring());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      ::CloseHandle(pi.hThread);
      process_ = pi.hProcess;
      pid_ = static_cast<long>(pi.dwProcessId);
    }
#else
    std::vector<char*> argv{const_cast<char*>(PORTFWD_TEST_HELPER)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
      ::execv(PORTFWD_TEST_HELPER, argv.data());
      ::_exit(127);
    }
    pid_ = child > 0 ? child : -1;
#endif
  }
  ~ChildProcess() {
    kill();
    wait();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return pid_ > 0; }
  long pid() const { return pid_; }

  // Ends the child at once, wherever it is in its work.
  void kill() {
    if (pid_ <= 0 || waited_) return;
#ifdef _WIN32
    ::TerminateProcess(process_, 9);
#else
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
#endif
  }

  // Waits for the child's end (once); its pid then names no running process.
  void wait() {
    if (pid_ <= 0 || waited_) return;
    waited_ = true;
#ifdef _WIN32
    ::WaitForSingleObject(process_, INFINITE);
    ::CloseHandle(process_);
#else
    ::waitpid(static_cast<pid_t>(pid_), nullptr, 0);
#endif
  }

 private:
#ifdef _WIN32
  static std::filesystem::path helperPath() {
    wchar_t self[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    return std::filesystem::path(std::wstring(self, n)).parent_path() / L"portfwd_test_helper.exe";
  }
  // The test's arguments hold no quotes or trailing backslashes.
  static std::wstring quote(const std::wstring& s) { return L"\"" + s + L"\""; }
  HANDLE process_ = nullptr;
#endif
  long pid_ = -1;
  bool waited_ = false;
};

}  // namespace pf::test
