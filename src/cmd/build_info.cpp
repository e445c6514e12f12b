#include "cmd/build_info.h"

#include <fmt/format.h>

#include "build_details.h"
#include "common/version.h"

namespace pf {
namespace {

// The data path's event loop as this platform's build has it.
constexpr const char* kEventLoop =
#ifdef _WIN32
    "Asio on I/O completion ports";
#else
    "epoll, with io_uring for socket reads and writes where the kernel allows it";
#endif

}  // namespace

std::string versionText() {
  return fmt::format(
      "portfwd {}\n"
      "commit: {}\n"
      "build: {}, {}\n"
      "target: {}\n"
      "event loop: {}\n",
      kVersion, PORTFWD_GIT_COMMIT, PORTFWD_BUILD_TYPE, PORTFWD_COMPILER, PORTFWD_TARGET,
      kEventLoop);
}

}  // namespace pf
