/*
 * Finds one key in the request target's query and decodes its value. The pairs are scanned from
 * the left and the first match wins, so later duplicates are ignored.
 */
#include "api/query_params.h"

namespace pf {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] != '%') {
      out.push_back(text[i]);
    } else {
      // Both digits must lie inside the text: in "a%4" the sign is at 1 and 1 + 2 reaches the size
      // 3, so it is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // For "%2F" this is 2 * 16 + 15 = 47, a slash.
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
  }
  return out;
}

}  // namespace

QueryParam queryParam(const HttpRequest& request, std::string_view key) {
  std::string_view target(request.target().data(), request.target().size());
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return {};
  std::string_view query = target.substr(mark + 1);
  while (!query.empty()) {
    const auto end = query.find('&');
    std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    const auto eq = pair.find('=');
    // The key is compared undecoded, so a percent-encoded spelling of it does not match.
    if (pair.substr(0, eq) != key) continue;
    // A key without '=' counts as present with an empty, valid value.
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    return QueryParam{.present = true, .valid = value.has_value(), .value = value.value_or("")};
  }
  return {};
}

}  // namespace pf
