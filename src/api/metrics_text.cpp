/*
 * Turns one metrics snapshot into the text a scrape receives. The process-wide families are
 * written first from the snapshot's own totals; then each task's shared labels are built once, and
 * every per-task family walks the tasks again with them. That order matters because the format
 * wants the samples of a family in one group under its header, so a loop over tasks with the
 * families inside would be wrong. Everything goes through one PrometheusText buffer, which is
 * moved out at the end.
 */
#include "api/metrics_text.h"

#include <array>

#include "api/prometheus_text.h"

namespace pf {

namespace {

using Type = PrometheusText::Type;

// Measured with 1,000 tasks of one target each, names of a dozen characters: 2.8 KB a task.
constexpr std::size_t kBytesPerTask = 3072;

// Converted at compile time from whole microseconds to the seconds the metric's name promises: a
// bound of 250000 would become 0.25. The array takes its size from kBoundsMicros, so a changed
// bound list needs no edit here.
constexpr auto kDialBounds = [] {
  std::array<double, DialTimes::kBoundsMicros.size()> bounds{};
  for (std::size_t i = 0; i < bounds.size(); ++i)
    bounds[i] = static_cast<double>(DialTimes::kBoundsMicros[i]) / 1e6;
  return bounds;
}();

}  // namespace

std::string encodeMetrics(const MetricsSnapshot& snapshot, const ProcessFacts& process) {
  // A guess at the final size that saves regrowing the buffer, not a cap: 1,000 tasks reserve 4096
  // + 1,000 * 3072 = 3,076,096 bytes, and longer names or more targets simply make the string
  // grow.
  PrometheusText out(4096 + snapshot.tasks.size() * kBytesPerTask);
  const PrometheusLabels none;
  const TrafficTotals& all = snapshot.process;

  out.family("portfwd_build_info", Type::Gauge,
             "The gateway's version, as a label; the value is always 1.");
  // The braces around 1 choose the integer overload of sample; a plain int would convert equally
  // well to the integer and the double one and not compile.
  out.sample("portfwd_build_info", none, {{"version", process.version}}, std::uint64_t{1});
  out.family("portfwd_process_start_time_seconds", Type::Gauge,
             "When the process started, in Unix seconds.");
  out.sample("portfwd_process_start_time_seconds", none, {}, process.startTime);
  out.family(
      "portfwd_bytes_total", Type::Counter,
      "Bytes relayed by every task over all runs and restarts: in from clients, out to them.");
  out.sample("portfwd_bytes_total", none, {{"direction", "in"}}, all.bytesIn);
  out.sample("portfwd_bytes_total", none, {{"direction", "out"}}, all.bytesOut);
  out.family("portfwd_connections_total", Type::Counter,
             "TCP connections and UDP sessions taken by every task over all runs and restarts.");
  out.sample("portfwd_connections_total", none, {{"protocol", "tcp"}}, all.tcpConnections);
  out.sample("portfwd_connections_total", none, {{"protocol", "udp"}}, all.udpSessions);
  out.family("portfwd_active_connections", Type::Gauge, "TCP relays and UDP sessions open now.");
  out.sample("portfwd_active_connections", none, {{"protocol", "tcp"}},
             static_cast<std::uint64_t>(snapshot.openTcp));
  out.sample("portfwd_active_connections", none, {{"protocol", "udp"}},
             static_cast<std::uint64_t>(snapshot.openUdp));

  // Entry i belongs to snapshot.tasks[i]. Building the text here means that names are escaped once
  // per task instead of once per sample, and that every family carries the same task, name and
  // port labels.
  std::vector<PrometheusLabels> labels(snapshot.tasks.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const TaskInfo& info = snapshot.tasks[i].info;
    labels[i].add("task", info.ID).add("name", info.Name).add("port", info.ListenPort);
  }
  // Runs `write` for every task in snapshot order. A `return` inside such a lambda skips the one
  // task, not the family, which is how the optional samples below are left out.
  auto eachTask = [&](auto write) {
    for (std::size_t i = 0; i < labels.size(); ++i) write(snapshot.tasks[i], labels[i]);
  };

  out.family("portfwd_task_running", Type::Gauge, "1 while the task runs, else 0.");
  eachTask([&](const TaskMetrics& t, const PrometheusLabels& l) {
    // The bool becomes 1 or 0 in a std::uint64_t, since a bare bool would be ambiguous between the
    // two sample overloads.
    out.sample("portfwd_task_running", l, {}, std::uint64_t{t.info.Status == TaskStatus::Running});
  });
  out.family(
      "portfwd_task_bytes_total", Type::Counter,
      "Bytes the task relayed over all its runs and restarts: in from clients, out to them.");
  eachTask([&](const TaskMetrics& t, const PrometheusLabels& l) {
    out.sample("portfwd_task_bytes_total", l, {{"direction", "in"}}, t.totals.bytesIn);
    out.sample("portfwd_task_bytes_total", l, {{"direction", "out"}}, t.totals.bytesOut);
  });
  out.family("portfwd_task_connections_total", Type::Counter,
             "TCP connections and UDP sessions the task took over all its runs and restarts.");
  eachTask([&](const TaskMetrics& t, const PrometheusLabels& l) {
    out.sample("portfwd_task_connections_total", l, {{"protocol", "tcp"}}, t.totals.tcpConnections);
    out.sample("portfwd_task_connections_total", l, {{"protocol", "udp"}}, t.totals.udpSessions);
  });
  out.family("portfwd_task_active_connections", Type::Gauge,
             "The task's TCP relays and UDP sessions open now.");
  eachTask([&](const TaskMetrics& t, const PrometheusLabels& l) {
    // Clamped before the cast, because a count of -1 would otherwise turn into
    // 18446744073709551615.
    out.sample("portfwd_task_active_connections", l, {{"protocol", "tcp"}},
               static_cast<std::uint64_t>(std::max(t.info.TCPConnections, 0)));
    out.sample("portfwd_task_active_connections", l, {{"protocol", "udp"}},
               static_cast<std::uint64_t>(std::max(t.info.UDPConnections, 0)));
  });
  out.family(
      "portfwd_task_limit_refusals_total", Type::Counter,
      "Connections and new UDP clients refused at the task's or the process's connection limit.");
  eachTask([&](const TaskMetrics& t, const PrometheusLabels& l) {
    out.sample("portfwd_task_limit_refusals_total", l, {}, t.limitRefusals);
  });
  out.family("portfwd_task_dial_failures_total", Type::Counter,
             "Connections and UDP sessions for which the target rotation reached no target.");
  eachTask([&](const TaskMetrics& t, const PrometheusLabels& l) {
    out.sample("portfwd_task_dial_failures_total", l, {}, t.dialFailures);
  });
  out.family("portfwd_task_dial_duration_seconds", Type::Histogram,
             "How long the target rotation took to connect, failed attempts before the connection "
             "included.");
  eachTask([&](const TaskMetrics& t, const PrometheusLabels& l) {
    // The sum is scaled by the same 1e6 as the bounds, so both are in seconds: 1500000
    // microseconds are written as 1.5. The counts go in as they are, and histogram accumulates
    // them.
    out.histogram("portfwd_task_dial_duration_seconds", l, kDialBounds, t.dialCounts,
                  static_cast<double>(t.dialSumMicros) / 1e6);
  });
  out.family("portfwd_task_quota_bytes", Type::Gauge,
             "Of a task with a monthly quota: the bytes in and out it may relay per quota month.");
  eachTask([&](const TaskMetrics& t, const PrometheusLabels& l) {
    // A task without a quota gets no sample rather than a 0, which would read as a quota of no
    // bytes. The family's header is written all the same.
    if (t.info.Limits.quotaBytes <= 0) return;
    out.sample("portfwd_task_quota_bytes", l, {}, static_cast<std::uint64_t>(t.info.Limits.quotaBytes));
  });
  out.family("portfwd_task_quota_used_bytes", Type::Gauge,
             "Bytes in and out the task relayed in its current quota month (from its reset day).");
  eachTask([&](const TaskMetrics& t, const PrometheusLabels& l) {
    // Written for every task, with a quota or without, unlike the quota itself.
    out.sample("portfwd_task_quota_used_bytes", l, {}, t.info.QuotaUsed);
  });
  out.family("portfwd_task_expiry_timestamp_seconds", Type::Gauge,
             "Of a task with an expiry date: when it expires (the local midnight after the date).");
  eachTask([&](const TaskMetrics& t, const PrometheusLabels& l) {
    // Zero or less stands for no expiry here; a written 0 would read as a date in 1970.
    if (t.expiresAtSeconds <= 0) return;
    out.sample("portfwd_task_expiry_timestamp_seconds", l, {}, static_cast<std::uint64_t>(t.expiresAtSeconds));
  });
  out.family("portfwd_task_target_up", Type::Gauge,
             "Of a running task's targets: 1 when the last dial or health probe reached it (or "
             "none tried it yet), else 0.");
  eachTask([&](const TaskMetrics& t, const PrometheusLabels& l) {
    // One sample per target, told apart by the extra label; a task whose target list is empty adds
    // none.
    for (const TargetState& target : t.targets) {
      out.sample("portfwd_task_target_up", l, {{"target", target.address}},
                 std::uint64_t{target.up});
    }
  });
  out.family("portfwd_task_client_cap_refusals_total", Type::Counter,
             "Connections and new UDP clients refused because their address held the task's "
             "per-client cap.");
  eachTask([&](const TaskMetrics& t, const PrometheusLabels& l) {
    out.sample("portfwd_task_client_cap_refusals_total", l, {}, t.clientCapRefusals);
  });
  out.family("portfwd_task_access_refusals_total", Type::Counter,
             "Connections and new UDP clients the task's access list refused.");
  eachTask([&](const TaskMetrics& t, const PrometheusLabels& l) {
    out.sample("portfwd_task_access_refusals_total", l, {}, t.info.AccessRefused);
  });
  out.family("portfwd_task_udp_session_refusals_total", Type::Counter,
             "New UDP clients refused because no descriptor was left for their session's socket.");
  eachTask([&](const TaskMetrics& t, const PrometheusLabels& l) {
    out.sample("portfwd_task_udp_session_refusals_total", l, {}, t.info.UdpSessionRefused);
  });
  // Moves the buffer out, so a new family has to be written above this line.
  return out.take();
}

}  // namespace pf
