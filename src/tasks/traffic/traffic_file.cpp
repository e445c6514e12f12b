/*
 * Converts traffic records to the history file's JSON text and back. Encoding and decoding walk
 * the same table of ranges, so both sides agree on which key holds which buckets. Decoding is all
 * or nothing: the helpers throw on the first bad value, and the entry point turns that into
 * nullopt, so a half-read record never reaches the caller. The caller passes `now` in both
 * directions, and it decides which buckets are still within their window.
 */
#include "tasks/traffic/traffic_file.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace pf {

namespace {

// The strings are keys in saved files: renaming one makes existing files fail to decode, since
// each key is required.
constexpr std::pair<TrafficRange, const char*> kRanges[] = {
    {TrafficRange::Day, "minutes"}, {TrafficRange::Month, "hours"}, {TrafficRange::Year, "days"}};

// A count as written: a negative or fractional number makes the file a broken one.
std::uint64_t count(const nlohmann::json& v) {
  // The parser stores 5 as unsigned, but -5 as signed and 5.0 as floating point, so the last two
  // throw.
  if (!v.is_number_unsigned()) throw std::out_of_range("not a count");
  return v.get<std::uint64_t>();
}

nlohmann::json encodeRecord(const TrafficRecord& r, std::int64_t now) {
  nlohmann::json out;
  out["bytesIn"] = r.totals.bytesIn;
  out["bytesOut"] = r.totals.bytesOut;
  out["tcpConnections"] = r.totals.tcpConnections;
  out["udpSessions"] = r.totals.udpSessions;
  out["since"] = r.series.since();
  const TrafficPoint month = r.series.monthUse(now);
  out["month"] = {month.start, month.bytesIn, month.bytesOut};
  for (const auto& [range, key] : kRanges) {
    auto rows = nlohmann::json::array();
    for (const TrafficPoint& p : r.series.read(range, now)) {
      // A bucket without bytes is still written if connections were open in it, so that its peak
      // survives a restart.
      if (p.bytesIn == 0 && p.bytesOut == 0 && p.peakConns == 0) continue;
      rows.push_back({p.start, p.bytesIn, p.bytesOut, p.peakConns});
    }
    out[key] = std::move(rows);
  }
  // Left out until the task is first counted; a file without them reads as no use.
  if (r.quota.start != 0) {
    // The three quota keys are written together, and the decoder demands the other two once it
    // finds this one.
    out["quotaStart"] = r.quota.start;
    out["quotaUsed"] = r.quota.used;
    out["quotaResetDay"] = r.quota.resetDay;
  }
  return out;
}

// Throws on a value missing or of the wrong kind; the caller takes those as a broken file.
void decodeRecord(const nlohmann::json& in, TrafficRecord& r, std::int64_t now) {
  r.totals.bytesIn = count(in.at("bytesIn"));
  r.totals.bytesOut = count(in.at("bytesOut"));
  r.totals.tcpConnections = count(in.at("tcpConnections"));
  r.totals.udpSessions = count(in.at("udpSessions"));
  r.series.restoreSince(in.at("since").get<std::int64_t>());
  const auto& month = in.at("month");
  r.series.restoreMonth(TrafficPoint{.start = month.at(0).get<std::int64_t>(),
                                     .bytesIn = count(month.at(1)),
                                     .bytesOut = count(month.at(2))});
  for (const auto& [range, key] : kRanges) {
    // An absent key throws here; a range without traffic must be present as an empty array, which
    // is how the encoder writes it.
    for (const auto& row : in.at(key)) {
      r.series.restore(range,
                       TrafficPoint{.start = row.at(0).get<std::int64_t>(),
                                    .bytesIn = count(row.at(1)),
                                    .bytesOut = count(row.at(2)),
                                    .peakConns = static_cast<std::uint32_t>(count(row.at(3)))},
                       now);
    }
  }
  if (auto it = in.find("quotaStart"); it != in.end()) {
    r.quota.start = it->get<std::int64_t>();
    r.quota.used = count(in.at("quotaUsed"));
    r.quota.resetDay = in.at("quotaResetDay").get<std::int32_t>();
  }
}

}  // namespace

std::string encodeTrafficFile(const TrafficRecord& process,
                              const std::vector<std::pair<std::string, const TrafficRecord*>>& tasks,
                              std::int64_t now) {
  nlohmann::json file;
  file["version"] = 1;
  file["savedAt"] = now;
  file["process"] = encodeRecord(process, now);
  nlohmann::json saved = nlohmann::json::object();
  for (const auto& [id, record] : tasks) saved[id] = encodeRecord(*record, now);
  file["tasks"] = std::move(saved);
  return file.dump() + "\n";
}

std::optional<TrafficFileContent> decodeTrafficFile(const std::string& text, std::int64_t now) {
  // With exceptions turned off, text that is not JSON gives a discarded value, which is no object
  // and so ends on the next line.
  auto file = nlohmann::json::parse(text, nullptr, false);
  if (!file.is_object()) return std::nullopt;
  try {
    // A missing or non-numeric version throws and ends in the handler below; another number is
    // refused here.
    if (file.at("version").get<int>() != 1) return std::nullopt;
    TrafficFileContent content;
    decodeRecord(file.at("process"), *content.process, now);
    const auto& tasks = file.at("tasks");
    if (!tasks.is_object()) return std::nullopt;
    for (const auto& [id, record] : tasks.items()) {
      auto r = std::make_unique<TrafficRecord>();
      decodeRecord(record, *r, now);
      content.tasks.emplace_back(id, std::move(r));
    }
    return content;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace pf
