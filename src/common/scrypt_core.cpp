#include "common/scrypt_core.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pf {
namespace {

using Block = std::array<std::uint32_t, 16>;

constexpr std::uint32_t rotl(std::uint32_t a, int b) { return (a << b) | (a >> (32 - b)); }

void salsa20x8(std::uint32_t* b) {
  Block x;
  std::memcpy(x.data(), b, sizeof x);
  // The column and row quarter-rounds, two to a line as RFC 7914 writes them.
  // clang-format off
  for (int i = 0; i < 8; i += 2) {
    x[4] ^= rotl(x[0] + x[12], 7);   x[8] ^= rotl(x[4] + x[0], 9);
    x[12] ^= rotl(x[8] + x[4], 13);  x[0] ^= rotl(x[12] + x[8], 18);
    x[9] ^= rotl(x[5] + x[1], 7);    x[13] ^= rotl(x[9] + x[5], 9);
    x[1] ^= rotl(x[13] + x[9], 13);  x[5] ^= rotl(x[1] + x[13], 18);
    x[14] ^= rotl(x[10] + x[6], 7);  x[2] ^= rotl(x[14] + x[10], 9);
    x[6] ^= rotl(x[2] + x[14], 13);  x[10] ^= rotl(x[6] + x[2], 18);
    x[3] ^= rotl(x[15] + x[11], 7);  x[7] ^= rotl(x[3] + x[15], 9);
    x[11] ^= rotl(x[7] + x[3], 13);  x[15] ^= rotl(x[11] + x[7], 18);
    x[1] ^= rotl(x[0] + x[3], 7);    x[2] ^= rotl(x[1] + x[0], 9);
    x[3] ^= rotl(x[2] + x[1], 13);   x[0] ^= rotl(x[3] + x[2], 18);
    x[6] ^= rotl(x[5] + x[4], 7);    x[7] ^= rotl(x[6] + x[5], 9);
    x[4] ^= rotl(x[7] + x[6], 13);   x[5] ^= rotl(x[4] + x[7], 18);
    x[11] ^= rotl(x[10] + x[9], 7);  x[8] ^= rotl(x[11] + x[10], 9);
    x[9] ^= rotl(x[8] + x[11], 13);  x[10] ^= rotl(x[9] + x[8], 18);
    x[12] ^= rotl(x[15] + x[14], 7); x[13] ^= rotl(x[12] + x[15], 9);
    x[14] ^= rotl(x[13] + x[12], 13); x[15] ^= rotl(x[14] + x[13], 18);
  }
  // clang-format on
  for (int i = 0; i < 16; ++i) b[i] += x[i];
}

// BlockMix over 2r 64-byte blocks of `in`, written to `out` with the even blocks first.
void blockMix(const std::uint32_t* in, std::uint32_t* out, unsigned r) {
  Block x;
  std::memcpy(x.data(), in + (2 * r - 1) * 16, sizeof x);
  for (unsigned i = 0; i < 2 * r; ++i) {
    for (int k = 0; k < 16; ++k) x[k] ^= in[i * 16 + k];
    salsa20x8(x.data());
    std::memcpy(out + ((i % 2) * r + i / 2) * 16, x.data(), sizeof x);
  }
}

// ROMix of one lane of 32r words in place; `v` holds N such lanes, `y` one.
void roMix(std::uint32_t* x, std::uint32_t* v, std::uint32_t* y, unsigned r, std::uint32_t n) {
  const std::size_t words = 32 * std::size_t{r};
  for (std::uint32_t i = 0; i < n; ++i) {
    std::memcpy(v + i * words, x, words * 4);
    blockMix(v + i * words, x, r);
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    // Integerify: the last block's first word; N is a power of two below 2^32.
    const std::uint32_t j = x[(2 * r - 1) * 16] & (n - 1);
    for (std::size_t k = 0; k < words; ++k) y[k] = x[k] ^ v[j * words + k];
    blockMix(y, x, r);
  }
}

std::uint32_t loadLittle(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void storeLittle(std::uint32_t w, unsigned char* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(w >> (8 * i));
}

}  // namespace

bool portableScrypt(std::string_view password, std::span<const unsigned char> salt,
                    const ScryptParams& params, std::span<unsigned char> out) {
  if (!scryptCostBounded(params)) return false;
  const unsigned r = params.r;
  const std::uint32_t n = std::uint32_t{1} << params.log2N;
  const std::size_t laneBytes = 128 * std::size_t{r};
  auto b = pbkdf2HmacSha256(password, salt, 1, laneBytes * params.p);
  if (!b) return false;

  std::vector<std::uint32_t> lane(32 * std::size_t{r});
  std::vector<std::uint32_t> y(lane.size());
  std::vector<std::uint32_t> v(lane.size() * n);
  for (unsigned i = 0; i < params.p; ++i) {
    unsigned char* bytes = b->data() + i * laneBytes;
    for (std::size_t k = 0; k < lane.size(); ++k) lane[k] = loadLittle(bytes + 4 * k);
    roMix(lane.data(), v.data(), y.data(), r, n);
    for (std::size_t k = 0; k < lane.size(); ++k) storeLittle(lane[k], bytes + 4 * k);
  }
  auto key = pbkdf2HmacSha256(password, *b, 1, out.size());
  if (!key) return false;
  std::memcpy(out.data(), key->data(), out.size());
  return true;
}

}  // namespace pf
