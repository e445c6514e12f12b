// One panel password check, timed and measured: the cost every login pays, with the stored
// parameters, through the system's scrypt (OpenSSL here) and through the portable core the
// Windows build uses. Pin it to one core: taskset -c 2 build-bench-password/password_check
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <vector>

#include "common/scrypt_core.h"
#include "tasks/password_hash.h"

namespace {

using Clock = std::chrono::steady_clock;

long maxResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

template <typename Check>
void report(const char* what, int rounds, long before, Check check) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    if (!check()) {
      std::printf("%s: check failed\n", what);
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-28s median %6.1f ms  min %6.1f ms  max %6.1f ms  peak RSS +%ld KiB over the start (%d rounds)\n", what,
              ms[ms.size() / 2], ms.front(), ms.back(), maxResidentKiB() - before, rounds);
}

}  // namespace

int main() {
  const long start = maxResidentKiB();
  const pf::ScryptParams params = pf::kPasswordScrypt;
  std::printf("scrypt ln=%u r=%u p=%u: table 128*r*N = %llu MiB\n", params.log2N, params.r, params.p,
              static_cast<unsigned long long>((std::uint64_t{128} * params.r << params.log2N) >> 20));
  const std::string stored = pf::scryptPasswordHash("benchmark password");
  report("login check (OpenSSL)", 21, start, [&] {
    return pf::checkPassword(stored, "benchmark password") == pf::PasswordCheck::Match;
  });
  const std::array<unsigned char, 16> salt{};
  std::array<unsigned char, 32> key{};
  report("portable core (Windows path)", 11, start, [&] { return pf::portableScrypt("benchmark password", salt, params, key); });
  return 0;
}
