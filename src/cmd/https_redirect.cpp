#include "cmd/https_redirect.h"

#include <algorithm>
#include <cctype>

namespace pf {
namespace {

bool isNameByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool isDigits(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "name", "name:port", "[v6]" or "[v6]:port", and nothing else: whatever goes into Location
// must not carry a user part, a path or a line break of the client's choosing.
bool isHostHeader(std::string_view host) {
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos || close < 3) return false;
    std::string_view inner = host.substr(1, close - 1);
    if (!std::all_of(inner.begin(), inner.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        }))
      return false;
    std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
    return isDigits(port);
  }
  auto colon = host.find(':');
  std::string_view name = host.substr(0, colon);
  if (name.empty() || name.size() > 253 || !std::all_of(name.begin(), name.end(), isNameByte)) return false;
  if (colon == std::string_view::npos) return true;
  return isDigits(host.substr(colon + 1));
}

bool hasPort(std::string_view host) {
  auto close = host.rfind(']');
  auto colon = host.rfind(':');
  return colon != std::string_view::npos && (close == std::string_view::npos || colon > close);
}

}  // namespace

std::string httpsLocation(const HttpRequest& request, std::uint16_t panelPort) {
  std::string host(request[http::field::host]);
  if (!isHostHeader(host)) host = "localhost";
  // Without a port the client took the default one, which is not where the panel listens.
  if (!hasPort(host)) {
    host += ':';
    host += std::to_string(panelPort);
  }
  std::string_view target = request.target();
  // An origin-form target is kept whole; anything else (absolute-form, "*") goes to the root.
  if (target.empty() || target.front() != '/' || target.find_first_of("\r\n") != std::string_view::npos)
    target = "/";
  return "https://" + host + std::string(target);
}

HttpReply httpsRedirect(const HttpRequest& request, std::uint16_t panelPort) {
  HttpReply reply;
  // 308 keeps the method and body (a 301 turns a script's POST into a GET that gets the login
  // page); not cached, so a browser does not keep going to https:// after HTTPS is turned off.
  reply.response.result(http::status::permanent_redirect);
  const std::string location = httpsLocation(request, panelPort);
  reply.response.set(http::field::location, location);
  reply.response.set(http::field::cache_control, "no-store");
  reply.response.set(http::field::content_type, "text/plain; charset=utf-8");
  reply.response.body() = "This panel is served over HTTPS: " + location + "\n";
  return reply;
}

}  // namespace pf
