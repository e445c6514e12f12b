#include "common/base64.h"

namespace pf {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Unpadded(std::span<const unsigned char> bytes) {
  std::string text;
  text.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) text.push_back(kAlphabet[(group >> shift) & 0x3f]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return text;
  unsigned group = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
  text.push_back(kAlphabet[(group >> 18) & 0x3f]);
  text.push_back(kAlphabet[(group >> 12) & 0x3f]);
  if (rest == 2) text.push_back(kAlphabet[(group >> 6) & 0x3f]);
  return text;
}

std::optional<std::vector<unsigned char>> decodeBase64Unpadded(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<unsigned char> bytes;
  bytes.reserve(text.size() * 3 / 4);
  unsigned group = 0;
  int bits = 0;
  for (char c : text) {
    int sextet = sextetOf(c);
    if (sextet < 0) return std::nullopt;
    group = (group << 6 | static_cast<unsigned>(sextet)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<unsigned char>(group >> bits));
    }
  }
  // The last character's unused low bits: non-zero ones would give a second text for these bytes.
  if ((group & ((1u << bits) - 1)) != 0) return std::nullopt;
  return bytes;
}

}  // namespace pf
