/*
 * Windows side of the atomic save, giving its callers the same outcomes and message form as the
 * Linux one. The replace writes, flushes and closes the temporary file before moving it over the
 * target, and deletes it if a step after its creation fails.
 */
#include <windows.h>

#include <fmt/format.h>

#include <system_error>

#include "common/atomic_file_platform.h"

namespace pf::platform {
namespace {

std::string errorText(const char* op, const std::filesystem::path& path, DWORD err) {
  std::string reason = std::system_category().message(static_cast<int>(err));
  // System messages may end in a full stop and a line break; without them the reason fits inside a
  // single line.
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.'))
    reason.pop_back();
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return fmt::format("{} {}: {}", op, path.string(), reason);
}

}  // namespace

long currentProcessId() { return static_cast<long>(::GetCurrentProcessId()); }

bool processIsRunning(long pid) {
  if (pid <= 0) return false;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // Denied means it exists and belongs to someone else.
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  // Opening the process is not proof enough: its object remains after exit while someone holds a
  // handle, so the exit code decides.
  bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  return running;
}

RenameOutcome renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {true, false, {}};
  DWORD err = ::GetLastError();
  // Kept apart from other errors so that the caller can try the next name.
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return {false, true, {}};
  return {false, false, errorText("rename", from, err)};
}

Failure replaceWithNewFile(const std::filesystem::path& tmp,
                                              const std::filesystem::path& path, std::string_view data) {
  // Share mode 0 keeps others from opening the file while it is being written.
  HANDLE file = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return errorText("open", path, ::GetLastError());
  std::string_view rest = data;
  DWORD err = 0;
  while (!rest.empty() && err == 0) {
    // `WriteFile` takes a 32-bit count, so data goes out in slices of at most 1 GiB: 2.5 GiB takes
    // at least three calls.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, rest.data(), chunk, &written, nullptr)) {
      err = ::GetLastError();
      break;
    }
    rest.remove_prefix(written);
  }
  if (err == 0 && !::FlushFileBuffers(file)) err = ::GetLastError();
  // The handle is closed even after an error, because the unshared file could not be deleted or
  // moved while open. The first error is the one reported.
  if (!::CloseHandle(file) && err == 0) err = ::GetLastError();
  if (err != 0) {
    ::DeleteFileW(tmp.c_str());
    return errorText("write", path, err);
  }
  // Replaces the old file in one step, also while a reader holds it open for reading with
  // sharing, and returns only once the move is on disk.
  if (!::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    return errorText("rename", path, err);
  }
  return std::nullopt;
}

}  // namespace pf::platform
