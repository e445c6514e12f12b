#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// Compares without an early exit, so the time taken reveals nothing of where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace pf
