#pragma once
// What both platforms' look-ups of the public address share: how an answer is judged and
// when the first useful one in list order is known.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pf {

// An address is a few dozen bytes; anything much longer is not an answer worth reading on.
inline constexpr std::size_t kMaxPublicIpBody = 64 * 1024;

enum class ProbeState { kPending, kFailed, kAnswered };

struct ProbeResult {
  ProbeState state = ProbeState::kPending;
  std::string address;
};

// The outcome of one finished request: answered when it got status 200 and a body that trims to
// an IPv4 or IPv6 address.
ProbeResult judgeAnswer(long status, std::string_view body);

// The answer once every earlier service has failed; when `final`, pending ones count as failed.
std::optional<std::string> decideAnswer(const std::vector<ProbeResult>& probes, bool final);

}  // namespace pf
