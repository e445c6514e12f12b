#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "common/time_text.h"

namespace pf {

// Replaces `path` with `data` so that a crash at any moment leaves either the old
// or the new complete file: a new file beside it, flushed to disk, renamed over it.
// The file gets permission 0600.
Failure writeFileAtomically(const std::filesystem::path& path, std::string_view data);

// Removes the temporary files that saves of `path` killed midway left beside it, except those
// of processes still running. Returns how many were removed.
std::size_t removeStaleTemporaries(const std::filesystem::path& path);

// Renames `path` to `base`, or to `base-1`, `base-2`, ... when that name is taken: an existing
// file is never replaced. Returns the new path, or the failure's text.
struct MovedFile {
  std::filesystem::path path;
  Failure error;
};
MovedFile moveAsideWithoutReplacing(const std::filesystem::path& path, const std::filesystem::path& base);
// Moves a file that cannot be decoded out of the way of the next save, to
// `path.broken-YYYYMMDD-HHMMSS` (local time `now`), never replacing another.
MovedFile moveBrokenFileAside(const std::filesystem::path& path, SysTime now);

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

}  // namespace pf
