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

bool scryptCostBounded(const ScryptParams& params) {
  if (params.log2N < 1 || params.log2N > 26 || params.r < 1 || params.p < 1) return false;
  // Step by step, so that no product of absurd values overflows before it is compared.
  std::uint64_t bytes = std::uint64_t{128} * params.r;
  if (bytes > kScryptMaxBytes) return false;
  bytes *= params.p;
  return bytes <= kScryptMaxBytes >> params.log2N;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace pf
