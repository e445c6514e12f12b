#include "common/text.h"

#include <charconv>

namespace pf {
namespace {

// A suffix match is safe here because a UTF-8 sequence never matches inside another character.
constexpr std::string_view kSpaces[] = {
    " ",      "\t",     "\n",     "\r",     "\v",     "\f",     "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// Removes one white-space character from either end; false when there is none.
bool dropSpace(std::string_view& s) {
  for (auto space : kSpaces) {
    if (s.starts_with(space)) {
      s.remove_prefix(space.size());
      return true;
    }
    if (s.ends_with(space)) {
      s.remove_suffix(space.size());
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (dropSpace(text)) {
  }
  return text;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || stop != end || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> parseListenPort(std::string_view text) {
  // "0" would listen on a port the system picks, and "0080" would name port 80 past checks
  // that compare texts, such as the one against two tasks on one port.
  if (text.starts_with('0')) return std::nullopt;
  return parsePort(text);
}

}  // namespace pf
