#pragma once
// Debian's nginx as a real peer for tests: in the foreground as one process, with every file it
// writes in a test's own folder.
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace pf::test {

inline constexpr const char* kNginx = "/usr/sbin/nginx";

class NginxProcess {
 public:
  // `servers`: the server blocks of the configuration's http block.
  NginxProcess(const std::filesystem::path& dir, const std::string& servers)
      : NginxProcess(dir, fmt::format(R"(http {{
  access_log off;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
{1}
}}
)",
                                      dir.string(), servers),
                     Blocks{}) {}
  // `blocks`: the configuration's top-level lines and blocks after the process's own lines
  // (load_module, http, stream).
  struct Blocks {};
  NginxProcess(const std::filesystem::path& dir, const std::string& blocks, Blocks) {
    const auto conf = dir / "nginx.conf";
    std::ofstream(conf) << fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
{1}
events {{ worker_connections 64; }}
)",
                                       dir.string(), blocks);
    const std::string prefix = dir.string() + "/";
    const std::string confText = conf.string();
    const std::string errorLog = (dir / "error.log").string();
    std::vector<const char*> argv = {kNginx, "-p", prefix.c_str(), "-c", confText.c_str(),
                                     "-e", errorLog.c_str(), nullptr};
    if (::posix_spawn(&pid_, kNginx, nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0)
      pid_ = -1;
  }
  ~NginxProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;
  bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
  static bool installed() { return ::access(kNginx, X_OK) == 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace pf::test
