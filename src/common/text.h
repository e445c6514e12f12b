#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace pf {

// The text without the Unicode white space (in UTF-8) at either end: operators paste
// addresses from documents and chat windows, which bring non-breaking and other wide spaces.
std::string_view trimSpace(std::string_view text);

// A port number written as plain decimal digits, 0 to 65535; nothing else passes (no sign, no
// spaces, no empty text).
std::optional<std::uint16_t> parsePort(std::string_view text);

// A port to listen on as the operator names it (a task's, the panel's): 1 to 65535 as
// `parsePort` reads it, without a leading zero, so that each port has exactly one text.
std::optional<std::uint16_t> parseListenPort(std::string_view text);

}  // namespace pf
