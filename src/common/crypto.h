#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pf {

using Sha256Digest = std::array<unsigned char, 32>;

// The system's SHA-256 (OpenSSL on Linux, CNG on Windows); nullopt when it fails.
std::optional<Sha256Digest> sha256(std::string_view data);

// Fills `out` from the system's cryptographic random source; false when it fails.
bool randomBytes(std::span<unsigned char> out);

// Each byte as two lowercase hexadecimal digits, high half first.
std::string hexText(std::span<const unsigned char> bytes);

// The SHA-256 digest of the text's bytes as 64 lowercase hexadecimal digits; "" when it fails.
std::string sha256Hex(std::string_view data);

// `count` bytes of the random source as lowercase hex; nullopt when the source fails.
std::optional<std::string> randomHex(std::size_t count);

// PBKDF2 with HMAC-SHA-256 (RFC 8018) through the system (OpenSSL on Linux, CNG on Windows);
// nullopt when it fails.
std::optional<std::vector<unsigned char>> pbkdf2HmacSha256(std::string_view password,
                                                           std::span<const unsigned char> salt,
                                                           unsigned iterations, std::size_t length);

// The cost of one scrypt derivation (RFC 7914): N = 2^log2N, block size r, parallelism p.
struct ScryptParams {
  unsigned log2N = 0;
  unsigned r = 0;
  unsigned p = 0;
};

// The most an accepted scrypt cost may ask, counted as 128 * r * N * p bytes: N's table of
// 128 * r * N bytes, times p for the work the parallel lanes do one after another here.
inline constexpr std::uint64_t kScryptMaxBytes = std::uint64_t{64} << 20;

// Whether a derivation with `params` stays inside the bound: N at least 2, r and p at least 1,
// and 128 * r * N * p at most kScryptMaxBytes.
bool scryptCostBounded(const ScryptParams& params);

// scrypt of the password and salt into `out` with the system's implementation (OpenSSL's on
// Linux, the portable one on Windows); false when it fails or the cost is not bounded.
bool scrypt(std::string_view password, std::span<const unsigned char> salt, const ScryptParams& params,
            std::span<unsigned char> out);

// Compares without an early exit, so the time taken reveals nothing of where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace pf
