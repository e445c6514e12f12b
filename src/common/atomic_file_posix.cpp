/*
 * Linux side of the atomic save: process checks, a rename that refuses to replace, and a durable
 * replace. The replace writes and flushes the temporary file before renaming it, then flushes the
 * directory; an error up to the rename leaves the target as it was.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/atomic_file_platform.h"

namespace pf::platform {
namespace {

std::string errnoText(const char* op, const std::filesystem::path& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return fmt::format("{} {}: {}", op, path.string(), reason);
}

}  // namespace

long currentProcessId() { return static_cast<long>(::getpid()); }

bool processIsRunning(long pid) {
  // Signal 0 only tests for existence, and EPERM means the process exists under another user. Zero
  // and negative ids would address process groups, so they are ruled out first.
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

RenameOutcome renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  int err = 0;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {true, false, {}};
  // Saved at once, since later calls may overwrite `errno`.
  err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without that flag: link() refuses an existing name, where rename() would replace it.
    if (::link(from.c_str(), to.c_str()) != 0) {
      err = errno;
    } else if (::unlink(from.c_str()) != 0) {
      // The old name could not be removed, so the new link is taken back rather than leaving the
      // file under two names.
      err = errno;
      ::unlink(to.c_str());
    } else {
      return {true, false, {}};
    }
  }
  if (err == EEXIST) return {false, true, {}};
  return {false, false, errnoText("rename", from, err)};
}

Failure replaceWithNewFile(const std::filesystem::path& tmp,
                                              const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errnoText("open", path, errno);
  std::string_view rest = data;
  while (!rest.empty()) {
    // A write may accept only part: if 10 of 25 bytes are taken, the next round offers the
    // remaining 15. An interrupted one is repeated.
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
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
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
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failing to open the directory is not reported, as the new content is already in place under
  // its name.
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return std::nullopt;
}

}  // namespace pf::platform
