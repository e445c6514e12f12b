#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace pf {

// How long a task's dials took, as counts per time bucket: one relaxed increment per dial
// that connected, written by the dialling loop and read at any time by the metrics route.
struct DialTimes {
  // Upper bounds of the buckets in microseconds, 0.5 ms to 5 s; one more bucket holds the rest.
  static constexpr std::array<std::int64_t, 13> kBoundsMicros{
      500,    1000,   2500,   5000,    10000,   25000,  50000,
      100000, 250000, 500000, 1000000, 2500000, 5000000};
  // Not cumulative: counts[i] holds the dials above bound i-1 and up to bound i.
  std::array<std::atomic<std::uint64_t>, kBoundsMicros.size() + 1> counts{};
  std::atomic<std::uint64_t> sumMicros{0};

  void observe(std::chrono::steady_clock::duration took);
};

}  // namespace pf
