#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace pf {

// The history ranges: 1-minute buckets for a day, 1-hour buckets for 31 days, 1-day buckets
// for 13 months, each aligned to UTC boundaries.
enum class TrafficRange { Day, Month, Year };

// What one bucket carried, as read back.
struct TrafficPoint {
  std::int64_t start = 0;  // Unix seconds
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  std::uint32_t peakConns = 0;
};

// One series: fixed rings of closed buckets per range plus the open bucket of each, kept exact.
// A closed bucket holds each byte count as a 32-bit mantissa and a shift, so that it stays 12
// bytes: exact up to 4 GiB a bucket, within one part in 2^31 beyond. The peak stops at 65535.
class TrafficSeries {
 public:
  static constexpr std::int64_t kMinute = 60, kHour = 3600, kDay = 86400;
  static constexpr std::size_t kMinutes = 1440, kHours = 744, kDays = 396;

  // Adds what one sample saw at `now` (Unix seconds): bytes since the last one and the
  // connections open now. A time before the open bucket counts into it.
  void add(std::int64_t now, std::uint64_t bytesIn, std::uint64_t bytesOut, std::uint32_t conns);
  // The buckets of `range` that end after the first sample, the one holding `now` last;
  // buckets with nothing in them come out as zeros.
  std::vector<TrafficPoint> read(TrafficRange range, std::int64_t now) const;
  // The bytes of the UTC calendar month holding `now`, as the month's own exact sums.
  TrafficPoint monthUse(std::int64_t now) const;
  // The bytes of the UTC day holding `now`: the open day bucket, zeros when nothing was sampled
  // that day.
  TrafficPoint dayUse(std::int64_t now) const;
  // Bytes in and out together of the last `count` minutes (at most a day's), the one holding
  // `now` last; empty when nothing was ever sampled.
  std::vector<std::uint64_t> recentMinutes(std::int64_t now, std::size_t count) const;
  // The time of the first sample; 0 when there was none.
  std::int64_t since() const { return since_; }
  // What the rings hold on the heap: nothing until a bucket with traffic closes.
  std::size_t heapBytes() const;

  // Restores a bucket as `read` gave it; one outside its range's window is dropped.
  void restore(TrafficRange range, const TrafficPoint& point, std::int64_t now);
  void restoreMonth(const TrafficPoint& month);
  void restoreSince(std::int64_t since) { since_ = since; }

  // Packed: a 32-bit mantissa and a shift per direction, the peak.
  struct Bucket {
    std::uint32_t in = 0;
    std::uint32_t out = 0;
    std::uint16_t peak = 0;
    std::uint8_t inShift = 0;
    std::uint8_t outShift = 0;
  };
  struct Open {
    std::int64_t start = -1;  // none yet
    std::uint64_t in = 0;
    std::uint64_t out = 0;
    std::uint32_t peak = 0;
  };

 private:
  // A tier's ring is made when its first bucket with traffic closes: most tasks of a large
  // gateway never carry any, and a day, a month and a year of buckets are 30 KiB a task.
  template <std::size_t N>
  struct Tier {
    std::int64_t width;
    Open open{};
    std::unique_ptr<std::array<Bucket, N>> ring{};

    Bucket at(std::size_t slot) const { return ring ? (*ring)[slot] : Bucket{}; }
    void set(std::size_t slot, const Bucket& b);
  };

  template <std::size_t N>
  static void advance(Tier<N>& tier, std::int64_t now);
  template <std::size_t N>
  static std::vector<TrafficPoint> readTier(const Tier<N>& tier, std::int64_t now, std::int64_t since,
                                            std::size_t count = N);
  template <std::size_t N>
  static void restoreTier(Tier<N>& tier, const TrafficPoint& point, std::int64_t now);

  Tier<kMinutes> minutes_{kMinute};
  Tier<kHours> hours_{kHour};
  Tier<kDays> days_{kDay};
  Open month_{};
  std::int64_t since_ = 0;
};

static_assert(sizeof(TrafficSeries::Bucket) == 12);

// The start of the UTC calendar month holding `unixSeconds`.
std::int64_t monthStart(std::int64_t unixSeconds);
// The start of the UTC day holding `unixSeconds`.
std::int64_t dayStart(std::int64_t unixSeconds);

}  // namespace pf
