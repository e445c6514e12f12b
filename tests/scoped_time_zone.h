#pragma once
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "test_support.h"

namespace pf::test {

// Named zones when tzdata is installed, otherwise equivalent fixed POSIX rules.
inline const char* zoneOrPosix(const char* name, const char* posix) {
#ifdef _WIN32
  // The C library of Windows reads only the POSIX form.
  (void)name;
  return posix;
#else
  return std::filesystem::exists(std::string("/usr/share/zoneinfo/") + name) ? name : posix;
#endif
}

// Sets TZ for one test and puts the process's zone back afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace pf::test
