/*
 * Keeps traffic history at three resolutions side by side. A sample first moves each tier's open
 * bucket up to the sample's time, which packs the finished bucket into that tier's ring, and is
 * then added to the three open buckets and to a separate month sum. Reading walks bucket start
 * times and takes each from the open bucket, from the ring or as zeros. Ring slots carry no time
 * of their own, so writing, reading and restoring must agree on the slot formula and on the window
 * of N buckets.
 */
#include "tasks/traffic/traffic_series.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace pf {

namespace {

// Integer division truncates toward zero, so a negative time off a boundary needs one step further
// down: -1 with width 60 gives -60, not 0.
std::int64_t floorTo(std::int64_t t, std::int64_t width) {
  std::int64_t q = t / width;
  if (t % width != 0 && t < 0) --q;
  return q * width;
}

// The smallest shift that brings `v` into 32 bits.
void pack(std::uint64_t v, std::uint32_t& mantissa, std::uint8_t& shift) {
  // Starts at 0 so that counts below 2^32 stay exact. 5 GiB (5368709120) needs a shift of 1 and is
  // kept as 2684354560; the bits shifted out are lost.
  std::uint8_t s = 0;
  while ((v >> s) > std::numeric_limits<std::uint32_t>::max()) ++s;
  mantissa = static_cast<std::uint32_t>(v >> s);
  shift = s;
}

// Widened before the shift, since shifting in 32 bits would lose the high bits that the shift is
// there to restore.
std::uint64_t unpack(std::uint32_t mantissa, std::uint8_t shift) { return std::uint64_t{mantissa} << shift; }

TrafficSeries::Bucket packBucket(const TrafficSeries::Open& open) {
  TrafficSeries::Bucket b;
  pack(open.in, b.in, b.inShift);
  pack(open.out, b.out, b.outShift);
  // Capped before the cast, which would otherwise wrap 65536 connections to 0.
  b.peak = static_cast<std::uint16_t>(std::min<std::uint32_t>(open.peak, std::numeric_limits<std::uint16_t>::max()));
  return b;
}

void addTo(TrafficSeries::Open& open, std::uint64_t in, std::uint64_t out, std::uint32_t conns) {
  open.in += in;
  open.out += out;
  // Connections are a level and not an amount: samples of 3, 8 and 5 leave a peak of 8, while
  // bytes add up.
  open.peak = std::max(open.peak, conns);
}

}  // namespace

std::int64_t monthStart(std::int64_t unixSeconds) {
  using namespace std::chrono;
  // The floor makes the division exact, also before 1970, so the day number is the one holding the
  // time.
  const sys_days day{days{floorTo(unixSeconds, TrafficSeries::kDay) / TrafficSeries::kDay}};
  const year_month_day ymd{day};
  return sys_days{ymd.year() / ymd.month() / 1}.time_since_epoch().count() * TrafficSeries::kDay;
}

std::int64_t dayStart(std::int64_t unixSeconds) {
  return floorTo(unixSeconds, TrafficSeries::kDay);
}

namespace {
bool isEmpty(const TrafficSeries::Bucket& b) { return b.in == 0 && b.out == 0 && b.peak == 0; }
}  // namespace

template <std::size_t N>
void TrafficSeries::Tier<N>::set(std::size_t slot, const Bucket& b) {
  // A missing ring already reads as empty buckets, so an empty one is no reason to allocate. Once
  // the ring exists, empty buckets must be written too, to overwrite what the slot held a whole
  // turn earlier.
  if (!ring) {
    if (isEmpty(b)) return;
    ring = std::make_unique<std::array<Bucket, N>>();
  }
  (*ring)[slot] = b;
}

template <std::size_t N>
void TrafficSeries::advance(Tier<N>& tier, std::int64_t now) {
  const std::int64_t start = floorTo(now, tier.width);
  // The first sample only opens a bucket; there is nothing to close yet.
  if (tier.open.start < 0) {
    tier.open.start = start;
    return;
  }
  // The same bucket, or a clock that went back: the open bucket stays, so closed ones are not
  // reopened.
  if (start <= tier.open.start) return;
  const auto slot = [&](std::int64_t t) { return static_cast<std::size_t>((t / tier.width) % std::int64_t{N}); };
  // Comes before the ring check below, because closing this bucket may be what creates the ring.
  // With minutes, going from 600 to 780 stores slot 10 and clears slots 11 and 12.
  tier.set(slot(tier.open.start), packBucket(tier.open));
  // The buckets skipped over carried nothing; at most a whole ring of them is cleared.
  std::int64_t skipped = tier.open.start + tier.width;
  if (tier.ring) {
    // Without this, a skipped slot would show the traffic of N buckets earlier as its own. After a
    // gap longer than the ring, the bucket just closed is cleared as well, being out of the window
    // by then.
    for (std::size_t n = 0; skipped < start && n < N; skipped += tier.width, ++n) tier.set(slot(skipped), Bucket{});
  }
  tier.open = Open{.start = start};
}

void TrafficSeries::add(std::int64_t now, std::uint64_t bytesIn, std::uint64_t bytesOut, std::uint32_t conns) {
  if (since_ == 0) since_ = now;
  // All three tiers advance before anything is added, or the new bytes would land in the bucket
  // that is ending.
  advance(minutes_, now);
  advance(hours_, now);
  advance(days_, now);
  addTo(minutes_.open, bytesIn, bytesOut, conns);
  addTo(hours_.open, bytesIn, bytesOut, conns);
  addTo(days_.open, bytesIn, bytesOut, conns);
  // Moves forward only, like the tiers; the initial start of -1 gives way to the first sample's
  // month.
  if (const std::int64_t month = monthStart(now); month > month_.start) month_ = Open{.start = month};
  addTo(month_, bytesIn, bytesOut, conns);
}

template <std::size_t N>
std::vector<TrafficPoint> TrafficSeries::readTier(const Tier<N>& tier, std::int64_t now, std::int64_t since,
                                                  std::size_t count) {
  std::vector<TrafficPoint> points;
  // A count of 0 must leave here, as the unsigned subtraction below would wrap.
  if (tier.open.start < 0 || count == 0) return points;
  // When `now` lies behind the open bucket, the open bucket still ends the list.
  const std::int64_t last = std::max(floorTo(now, tier.width), tier.open.start);
  const auto span = static_cast<std::int64_t>(std::min(count, N) - 1);
  // With `last` at 600, minute buckets and a count of 5, the first is 360. Flooring `since` keeps
  // the bucket in which the first sample fell.
  const std::int64_t first = std::max(last - span * tier.width, floorTo(since, tier.width));
  points.reserve(static_cast<std::size_t>((last - first) / tier.width + 1));
  for (std::int64_t t = first; t <= last; t += tier.width) {
    TrafficPoint p{.start = t};
    if (t == tier.open.start) {
      p.bytesIn = tier.open.in;
      p.bytesOut = tier.open.out;
      p.peakConns = tier.open.peak;
    } else if (t < tier.open.start && t > tier.open.start - static_cast<std::int64_t>(N) * tier.width) {
      // The condition leaves out the bucket exactly N widths back, whose slot is the open bucket's
      // own. Times outside the window, or after the open bucket, keep the zeros of `p`.
      const Bucket b = tier.at(static_cast<std::size_t>((t / tier.width) % std::int64_t{N}));
      p.bytesIn = unpack(b.in, b.inShift);
      p.bytesOut = unpack(b.out, b.outShift);
      p.peakConns = b.peak;
    }
    points.push_back(p);
  }
  return points;
}

std::vector<TrafficPoint> TrafficSeries::read(TrafficRange range, std::int64_t now) const {
  switch (range) {
    case TrafficRange::Day:
      return readTier(minutes_, now, since_);
    case TrafficRange::Month:
      return readTier(hours_, now, since_);
    case TrafficRange::Year:
      return readTier(days_, now, since_);
  }
  return {};
}

TrafficPoint TrafficSeries::monthUse(std::int64_t now) const {
  const std::int64_t start = monthStart(now);
  // The sum kept may belong to another month when nothing was sampled in this one.
  if (month_.start != start) return TrafficPoint{.start = start};
  return TrafficPoint{.start = start, .bytesIn = month_.in, .bytesOut = month_.out, .peakConns = month_.peak};
}

TrafficPoint TrafficSeries::dayUse(std::int64_t now) const {
  const std::int64_t start = dayStart(now);
  if (days_.open.start != start) return TrafficPoint{.start = start};
  return TrafficPoint{.start = start,
                      .bytesIn = days_.open.in,
                      .bytesOut = days_.open.out,
                      .peakConns = days_.open.peak};
}

std::vector<std::uint64_t> TrafficSeries::recentMinutes(std::int64_t now, std::size_t count) const {
  std::vector<std::uint64_t> sums;
  // Minutes before the first sample read as zeros: every answer has the same length.
  const auto points = readTier(minutes_, now, 0, count);
  sums.reserve(points.size());
  for (const TrafficPoint& p : points) sums.push_back(p.bytesIn + p.bytesOut);
  return sums;
}

template <std::size_t N>
void TrafficSeries::restoreTier(Tier<N>& tier, const TrafficPoint& point, std::int64_t now) {
  const std::int64_t current = floorTo(now, tier.width);
  const std::int64_t start = floorTo(point.start, tier.width);
  // The window reaches from the current bucket back over N - 1 closed ones: for minutes with
  // `current` at 86400, a start of 60 is kept and 0 is dropped.
  if (start > current || start <= current - static_cast<std::int64_t>(N) * tier.width) return;
  // The open bucket is the one holding `now`: the restart goes on counting into it.
  if (tier.open.start != current) tier.open = Open{.start = current};
  const Open restored{.start = start, .in = point.bytesIn, .out = point.bytesOut, .peak = point.peakConns};
  if (start == current) {
    tier.open = restored;
  } else {
    // Packing a value that was read from a packed bucket finds the same mantissa and shift, so
    // repeated restarts lose no further precision.
    tier.set(static_cast<std::size_t>((start / tier.width) % std::int64_t{N}), packBucket(restored));
  }
}

void TrafficSeries::restore(TrafficRange range, const TrafficPoint& point, std::int64_t now) {
  switch (range) {
    case TrafficRange::Day:
      return restoreTier(minutes_, point, now);
    case TrafficRange::Month:
      return restoreTier(hours_, point, now);
    case TrafficRange::Year:
      return restoreTier(days_, point, now);
  }
}

std::size_t TrafficSeries::heapBytes() const {
  // With the three rings made this comes to 17280 + 8928 + 4752 = 30960 bytes.
  std::size_t bytes = 0;
  if (minutes_.ring) bytes += sizeof(*minutes_.ring);
  if (hours_.ring) bytes += sizeof(*hours_.ring);
  if (days_.ring) bytes += sizeof(*days_.ring);
  return bytes;
}

void TrafficSeries::restoreMonth(const TrafficPoint& month) {
  // Taken without a window check: monthUse compares the start itself, and a later month's sample
  // replaces it.
  month_ = Open{.start = month.start, .in = month.bytesIn, .out = month.bytesOut, .peak = month.peakConns};
}

}  // namespace pf
