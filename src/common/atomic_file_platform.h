#pragma once
// The system calls behind atomic_file: POSIX on Linux, Win32 on Windows.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/failure.h"

namespace pf::platform {

long currentProcessId();
// Whether a process with this id is running now (another user's counts too).
bool processIsRunning(long pid);

struct RenameOutcome {
  bool done = false;
  bool nameTaken = false;  // `to` exists; nothing was changed
  Failure error;           // otherwise, what went wrong: "rename PATH: reason"
};
// Renames without ever replacing an existing `to`.
RenameOutcome renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `data` to the new file `tmp` (owner-only where the system has such modes), flushes it
// to disk and moves it over `path`, also flushed; `tmp` is gone afterwards either way.
// The failure names `path`.
Failure replaceWithNewFile(const std::filesystem::path& tmp,
                                              const std::filesystem::path& path, std::string_view data);

}  // namespace pf::platform
