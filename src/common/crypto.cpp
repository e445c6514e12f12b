#include "common/crypto.h"

#include <vector>

namespace pf {

std::string hexText(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0f]);
  }
  return text;
}

std::string sha256Hex(std::string_view data) {
  auto digest = sha256(data);
  if (!digest) return {};
  return hexText(*digest);
}

std::optional<std::string> randomHex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  if (!randomBytes(bytes)) return std::nullopt;
  return hexText(bytes);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace pf
