#pragma once
// Runs a real client program (curl, openssl) through the shell and keeps what it printed;
// Linux only. Every command line is wrapped in `timeout`, so no test can hang on one.
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace pf::test {

struct CommandOutput {
  int exitCode = -1;
  // Standard output and standard error together.
  std::string text;
};

inline CommandOutput runCommand(const std::string& commandLine, int limitSeconds = 20) {
  CommandOutput result;
  const std::string line = "timeout " + std::to_string(limitSeconds) + " " + commandLine + " 2>&1";
  std::FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.text.append(buf, n);
  int status = ::pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace pf::test
