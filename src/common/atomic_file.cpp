#include "common/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace pf {
namespace {

std::string errnoText(const char* op, const std::filesystem::path& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return fmt::format("{} {}: {}", op, path.string(), reason);
}

// Temporary files of a save are named this prefix, the writer's pid, '.', a sequence number.
std::string temporaryPrefix(const std::filesystem::path& path) {
  return fmt::format(".{}.tmp.", path.filename().string());
}

bool processIsRunning(long pid) {
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

}  // namespace

std::size_t removeStaleTemporaries(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix = temporaryPrefix(path);
  std::size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    // A save under way in another live process is not ours to break.
    if (pid != ::getpid() && processIsRunning(pid)) continue;
    if (std::filesystem::remove(entry.path(), ec)) ++removed;
  }
  return removed;
}

// Renames without replacing an existing name: 0, or the errno.
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without that flag: link() refuses an existing name, where rename() would replace it.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    int err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

MovedFile moveAsideWithoutReplacing(const std::filesystem::path& path, const std::filesystem::path& base) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::filesystem::path target =
        attempt == 0 ? base : std::filesystem::path(fmt::format("{}-{}", base.string(), attempt));
    int err = renameNoReplace(path, target);
    if (err == 0) return {target, {}};
    if (err != EEXIST) return {{}, errnoText("rename", path, err)};
  }
  return {{}, fmt::format("rename {}: every name is taken", path.string())};
}

std::optional<std::string> writeFileAtomically(const std::filesystem::path& path, std::string_view data) {
  static std::atomic<unsigned> sequence{0};
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::filesystem::path tmp =
      dir / fmt::format("{}{}.{}", temporaryPrefix(path), ::getpid(), sequence++);

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errnoText("open", path, errno);
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return errnoText("write", path, err);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return errnoText("write", path, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return errnoText("rename", path, err);
  }
  // The rename itself must reach the disk too, or a power cut could bring back the old name.
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return std::nullopt;
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(content).str();
}

}  // namespace pf
