#include "cmd/public_ip.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace pf {

const std::vector<std::string> kPublicIpServices = {
    "https://api.ipify.org",
    "https://icanhazip.com",
    "https://checkip.amazonaws.com",
    "https://ident.me",
};

namespace {

// An address is a few dozen bytes; anything much longer is not an answer worth reading on.
constexpr std::size_t kMaxBodyBytes = 64 * 1024;

enum class ProbeState { kPending, kFailed, kAnswered };

struct Probe {
  CURL* easy = nullptr;
  std::string body;
  ProbeState state = ProbeState::kPending;
  std::string address;
};

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

bool isAddressText(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  // Returning less than given makes libcurl fail the transfer.
  if (body->size() + n > kMaxBodyBytes) return 0;
  body->append(data, n);
  return n;
}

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
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // Without this, dropping a request still resolving its host name joins the resolver thread,
  // which can outlast the limit by many seconds.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, body);
  return easy;
}

void settleProbe(Probe& probe, CURLcode result) {
  long status = 0;
  if (result == CURLE_OK) curl_easy_getinfo(probe.easy, CURLINFO_RESPONSE_CODE, &status);
  std::string trimmed(trimSpace(probe.body));
  if (status == 200 && isAddressText(trimmed)) {
    probe.state = ProbeState::kAnswered;
    probe.address = std::move(trimmed);
  } else {
    probe.state = ProbeState::kFailed;
  }
}

// The answer once every earlier service has failed; when `final`, pending ones count as failed.
std::optional<std::string> decide(const std::vector<Probe>& probes, bool final) {
  for (const Probe& probe : probes) {
    if (probe.state == ProbeState::kAnswered) return probe.address;
    if (probe.state == ProbeState::kPending && !final) return std::nullopt;
  }
  return std::string();
}

class ProbeSet {
 public:
  explicit ProbeSet(std::size_t count) : multi_(curl_multi_init()), probes_(count) {}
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

  Probe* findProbe(CURL* easy) {
    auto it = std::find_if(probes_.begin(), probes_.end(),
                           [easy](const Probe& probe) { return probe.easy == easy; });
    return it == probes_.end() ? nullptr : &*it;
  }

 private:
  CURLM* multi_;
  std::vector<Probe> probes_;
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
    if (probe.easy == nullptr || curl_multi_add_handle(set.multi(), probe.easy) != CURLM_OK) {
      probe.state = ProbeState::kFailed;
    }
  }

  for (;;) {
    int running = 0;
    curl_multi_perform(set.multi(), &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(set.multi(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      if (Probe* probe = set.findProbe(msg->easy_handle)) settleProbe(*probe, msg->data.result);
    }
    const auto now = Clock::now();
    if (auto answer = decide(set.probes(), now >= deadline || running == 0)) return *answer;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    curl_multi_poll(set.multi(), nullptr, 0, static_cast<int>(std::clamp<long>(wait, 1, 1000)),
                    nullptr);
  }
}

std::string getInterfaceIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, freeifaddrs);
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr) continue;
    in_addr v4{};
    if (it->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      std::memcpy(&v4, &v6.s6_addr[12], sizeof(v4));
    } else {
      continue;
    }
    // All of 127.0.0.0/8 is loopback, not only 127.0.0.1.
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &v4, text, sizeof(text)) != nullptr) return text;
  }
  return {};
}

std::string getLocalIP() {
  std::string address = getPublicIP();
  if (!address.empty()) return address;
  return getInterfaceIP();
}

}  // namespace pf
