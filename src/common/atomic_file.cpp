#include "common/atomic_file.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/atomic_file_platform.h"

namespace pf {
namespace {

// Temporary files of a save are named this prefix, the writer's pid, '.', a sequence number.
std::string temporaryPrefix(const std::filesystem::path& path) {
  // For `config.json` the prefix is `.config.json.tmp.`; the third save made by process 42 then
  // uses `.config.json.tmp.42.2`.
  return fmt::format(".{}.tmp.", path.filename().string());
}

std::filesystem::path directoryOf(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

}  // namespace

// Files with this process's own pid are removed too, so it must not run while this process is
// saving the same path.
std::size_t removeStaleTemporaries(const std::filesystem::path& path) {
  const std::string prefix = temporaryPrefix(path);
  const long self = platform::currentProcessId();
  std::size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directoryOf(path), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // Parsing stops at the dot, so `42.2` gives 42. Text without a number gives 0, which counts as
    // not running.
    long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    // A save under way in another live process is not ours to break.
    if (pid != self && platform::processIsRunning(pid)) continue;
    if (std::filesystem::remove(entry.path(), ec)) ++removed;
  }
  return removed;
}

MovedFile moveAsideWithoutReplacing(const std::filesystem::path& path, const std::filesystem::path& base) {
  // Tries `base`, then `base-1` to `base-999`. Only a taken name leads to another try; other
  // errors end the search.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::filesystem::path target =
        attempt == 0 ? base : std::filesystem::path(fmt::format("{}-{}", base.string(), attempt));
    auto outcome = platform::renameNoReplace(path, target);
    if (outcome.done) return {target, {}};
    if (!outcome.nameTaken) return {{}, outcome.error};
  }
  return {{}, fmt::format("rename {}: every name is taken", path.string())};
}

Failure writeFileAtomically(const std::filesystem::path& path, std::string_view data) {
  static std::atomic<unsigned> sequence{0};
  std::filesystem::path tmp = directoryOf(path) / fmt::format("{}{}.{}", temporaryPrefix(path),
                                                              platform::currentProcessId(), sequence++);
  return platform::replaceWithNewFile(tmp, path, data);
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  // An empty file sets a fail flag on `content` only, so it comes back as an empty string, not as
  // nullopt.
  if (in.bad()) return std::nullopt;
  return std::move(content).str();
}

MovedFile moveBrokenFileAside(const std::filesystem::path& path, SysTime now) {
  std::filesystem::path base = path;
  base += ".broken-" + formatFileStamp(now);
  return moveAsideWithoutReplacing(path, base);
}

}  // namespace pf
