#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pf {

// Standard base64 (RFC 4648 section 4) without '=' padding, as PHC strings write it.
std::string base64Unpadded(std::span<const unsigned char> bytes);

// The bytes of unpadded standard base64; nullopt for any other character, padding, a length no
// encoding has, or leftover bits that are not zero (so each byte string has one text only).
std::optional<std::vector<unsigned char>> decodeBase64Unpadded(std::string_view text);

}  // namespace pf
