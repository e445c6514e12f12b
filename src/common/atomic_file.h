#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pf {

// Replaces `path` with `data` so that a crash at any moment leaves either the old
// or the new complete file: a new file beside it, flushed to disk, renamed over it.
// The file gets permission 0600. Returns the failure's text, or nullopt.
std::optional<std::string> writeFileAtomically(const std::filesystem::path& path, std::string_view data);

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

}  // namespace pf
