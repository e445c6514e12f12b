/*
 * Looks up the public address by sending a GET to each listed service on its own thread and taking
 * the first useful answer in list order. The threads store their results in a shared `Outcomes`
 * under its mutex and wake the caller, which judges the whole list again until the answer is known
 * or the deadline passes. Shared ownership keeps that block alive for threads that outlast the
 * call.
 */
#include "cmd/public_ip.h"

#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "cmd/public_ip_probe.h"

namespace pf {
namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  // The first call only measures. As the length is passed explicitly, `n` counts no terminating
  // zero.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

struct HandleCloser {
  void operator()(HINTERNET handle) const { ::WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// One GET with WinHTTP, each of its phases bounded by `limit`: the status and the body.
ProbeResult fetch(const std::string& url, std::chrono::milliseconds limit) {
  std::wstring wideUrl = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  // A length of -1 with a null pointer asks for a pointer into the URL instead of a copy, so
  // `wideUrl` must outlive `parts`. The pieces are not zero-terminated, hence the explicit lengths
  // below.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &parts)) return {ProbeState::kFailed, {}};
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (path.empty()) path = L"/";

  // The handles close in reverse order of declaration on every return: request, connection,
  // session.
  Handle session(::WinHttpOpen(L"portfwd", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return {ProbeState::kFailed, {}};
  // Resolving, connecting, sending and receiving each get the full limit, so a fetch can outlast
  // it; the caller's own deadline bounds the wait.
  const int ms = static_cast<int>(limit.count());
  ::WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
  Handle connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return {ProbeState::kFailed, {}};
  const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  Handle request(::WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!request || !::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                        WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !::WinHttpReceiveResponse(request.get(), nullptr))
    return {ProbeState::kFailed, {}};
  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return {ProbeState::kFailed, {}};
  std::string body;
  for (;;) {
    char chunk[4096];
    DWORD read = 0;
    if (!::WinHttpReadData(request.get(), chunk, sizeof(chunk), &read)) return {ProbeState::kFailed, {}};
    if (read == 0) break;
    // Checked before appending: sixteen full chunks make exactly 65536 bytes and still fit, one
    // byte more fails the request.
    if (body.size() + read > kMaxPublicIpBody) return {ProbeState::kFailed, {}};
    body.append(chunk, read);
  }
  return judgeAnswer(static_cast<long>(status), body);
}

// What the requests share with the caller, who may stop waiting before they end.
struct Outcomes {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<ProbeResult> results;
};

}  // namespace

std::string getPublicIP(const std::vector<std::string>& urls, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  if (urls.empty() || limit.count() <= 0) return {};
  const auto deadline = Clock::now() + limit;
  auto outcomes = std::make_shared<Outcomes>();
  // Each thread writes only its own slot, and the vector is not resized after this, so the index
  // stays valid.
  outcomes->results.resize(urls.size());
  // One thread per service, all at once; a request still running at the deadline finishes on
  // its own (its phases are bounded too) and its answer is dropped.
  for (std::size_t i = 0; i < urls.size(); ++i) {
    // The URL is copied because the caller's list may be gone while the thread still runs.
    std::thread([outcomes, url = urls[i], i, limit] {
      ProbeResult result = fetch(url, limit);
      // Taken only after the fetch, so a slow service does not block the others or the caller.
      std::lock_guard lock(outcomes->mu);
      outcomes->results[i] = std::move(result);
      outcomes->changed.notify_all();
    }).detach();
  }
  std::unique_lock lock(outcomes->mu);
  for (;;) {
    const bool final = Clock::now() >= deadline;
    if (auto answer = decideAnswer(outcomes->results, final)) return *answer;
    // Needs no predicate: a wake-up without news just repeats the decision, and a time-out makes
    // the next pass final.
    outcomes->changed.wait_until(lock, deadline);
  }
}

}  // namespace pf
