/*
 * Asks several web services for the machine's public address at once and returns the first usable
 * answer in list order. One libcurl multi handle drives the transfers on the calling thread, so
 * only the one-time library set-up needs guarding. Each pass of the loop moves the transfers on,
 * files finished ones under their list position and asks `decideAnswer` whether the outcome is
 * known. If not, it sleeps until there is traffic or the wait runs out.
 */
#include "cmd/public_ip.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "cmd/public_ip_probe.h"

namespace pf {
namespace {

struct Probe {
  CURL* easy = nullptr;
  std::string body;
};

// Callers that arrive together wait here until the one initialisation is complete, so none creates
// a handle too early.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  // Returning less than given makes libcurl fail the transfer.
  if (body->size() + n > kMaxPublicIpBody) return 0;
  body->append(data, n);
  return n;
}

// The handle keeps `body` as a bare pointer: the string must stay at its address until the handle
// is cleaned up, which is the caller's job.
CURL* makeRequest(const std::string& url, std::string* body, std::chrono::milliseconds limit) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return nullptr;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "portfwd");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Covers the whole transfer, from name look-up to the last byte.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // Without this, dropping a request still resolving its host name joins the resolver thread,
  // which can outlast the limit by many seconds.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, body);
  return easy;
}

// A failed transfer keeps status 0, so a body cut off midway cannot pass the check for status 200.
ProbeResult settleProbe(const Probe& probe, CURLcode result) {
  long status = 0;
  if (result == CURLE_OK) curl_easy_getinfo(probe.easy, CURLINFO_RESPONSE_CODE, &status);
  return judgeAnswer(status, probe.body);
}

class ProbeSet {
 public:
  // The vectors get their full size here and never grow, which keeps the body addresses given to
  // libcurl valid.
  explicit ProbeSet(std::size_t count) : multi_(curl_multi_init()), probes_(count), results_(count) {}
  // libcurl wants each easy handle taken out of the multi handle before either is cleaned up.
  // Transfers still running when an answer is returned are dropped here.
  ~ProbeSet() {
    for (Probe& probe : probes_) {
      if (probe.easy == nullptr) continue;
      if (multi_ != nullptr) curl_multi_remove_handle(multi_, probe.easy);
      curl_easy_cleanup(probe.easy);
    }
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }
  ProbeSet(const ProbeSet&) = delete;
  ProbeSet& operator=(const ProbeSet&) = delete;

  CURLM* multi() const { return multi_; }
  std::vector<Probe>& probes() { return probes_; }
  std::vector<ProbeResult>& results() { return results_; }

  // The index of the request behind `easy`, or the count when it is none of ours.
  std::size_t indexOf(CURL* easy) const {
    auto it = std::find_if(probes_.begin(), probes_.end(),
                           [easy](const Probe& probe) { return probe.easy == easy; });
    return static_cast<std::size_t>(it - probes_.begin());
  }

 private:
  CURLM* multi_;
  std::vector<Probe> probes_;
  std::vector<ProbeResult> results_;
};

}  // namespace

std::string getPublicIP(const std::vector<std::string>& urls, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  if (urls.empty() || limit.count() <= 0) return {};
  initCurlOnce();
  const auto deadline = Clock::now() + limit;

  ProbeSet set(urls.size());
  if (set.multi() == nullptr) return {};
  for (std::size_t i = 0; i < urls.size(); ++i) {
    Probe& probe = set.probes()[i];
    probe.easy = makeRequest(urls[i], &probe.body, limit);
    // A request that never started must count as failed; left pending, it would hold back the
    // answers of later services.
    if (probe.easy == nullptr || curl_multi_add_handle(set.multi(), probe.easy) != CURLM_OK) {
      set.results()[i].state = ProbeState::kFailed;
    }
  }

  for (;;) {
    int running = 0;
    curl_multi_perform(set.multi(), &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(set.multi(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      const std::size_t i = set.indexOf(msg->easy_handle);
      if (i < set.probes().size()) set.results()[i] = settleProbe(set.probes()[i], msg->data.result);
    }
    const auto now = Clock::now();
    // With nothing running, no pending result can change any more, so the decision is final even
    // before the deadline.
    if (auto answer = decideAnswer(set.results(), now >= deadline || running == 0)) return *answer;
    // Rounded up, so 2.3 ms left becomes 3 and the poll does not wake just short of the deadline.
    // One wait lasts 1 to 1000 ms.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    curl_multi_poll(set.multi(), nullptr, 0, static_cast<int>(std::clamp<long>(wait, 1, 1000)),
                    nullptr);
  }
}

}  // namespace pf
