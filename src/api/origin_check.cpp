#include "api/origin_check.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "api/envelope.h"
#include "common/text.h"

namespace pf {
namespace {

bool isSafeMethod(const HttpRequest& request) {
  // Compared as sent, like the handlers' own method check: a "get" is no GET.
  std::string_view method = request.method_string();
  return method == "GET" || method == "HEAD";
}

bool isAuthorityByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x7f && c != '/' && c != '\\' && c != '?' && c != '#' && c != '@';
}

// `host[:port]` lower-cased, its port in plain decimal and left out when it is `defaultPort`;
// nullopt when the text is no host and port.
std::optional<std::string> canonicalAuthority(std::string_view authority,
                                              std::uint16_t defaultPort) {
  std::size_t hostEnd;
  if (authority.starts_with('[')) {
    // An IPv6 literal carries colons of its own: the port comes after its closing bracket.
    hostEnd = authority.find(']');
    if (hostEnd == std::string_view::npos) return std::nullopt;
    ++hostEnd;
  } else {
    hostEnd = std::min(authority.find(':'), authority.size());
  }
  std::string_view host = authority.substr(0, hostEnd);
  std::string_view rest = authority.substr(hostEnd);
  if (host.empty() || (!rest.empty() && !rest.starts_with(':'))) return std::nullopt;
  std::string text;
  for (char c : host) {
    if (!isAuthorityByte(c)) return std::nullopt;
    text.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  // "host:" names the default port as "host" does.
  if (rest.size() > 1) {
    auto port = parsePort(rest.substr(1));
    if (!port) return std::nullopt;
    if (*port != defaultPort) {
      text += ':';
      text += std::to_string(*port);
    }
  }
  return text;
}

// The host and port an Origin header names; nullopt for "null" and anything malformed.
std::optional<std::string> originAuthority(std::string_view origin) {
  for (auto [scheme, port] :
       {std::pair<std::string_view, std::uint16_t>{"http://", 80}, {"https://", 443}}) {
    if (origin.starts_with(scheme)) return canonicalAuthority(origin.substr(scheme.size()), port);
  }
  return std::nullopt;
}

bool fromOwnOrigin(const RequestContext& ctx) {
  const HttpRequest& request = ctx.request;
  if (request.count(http::field::host) != 1) return false;
  auto own = canonicalAuthority(request[http::field::host], ctx.secure ? 443 : 80);
  if (!own) return false;
  // Every Origin line must name it: a second one must not slip past behind a good first.
  for (const auto& field : request) {
    if (field.name() != http::field::origin) continue;
    if (originAuthority(field.value()) != own) return false;
  }
  return true;
}

}  // namespace

std::optional<HttpReply> refuseCrossOrigin(const RequestContext& ctx) {
  if (isSafeMethod(ctx.request) || ctx.request.find(http::field::origin) == ctx.request.end())
    return std::nullopt;
  if (fromOwnOrigin(ctx)) return std::nullopt;
  HttpReply reply = respondJSON(failResponse(kMsgCrossOrigin));
  reply.response.result(http::status::forbidden);
  return reply;
}

}  // namespace pf
