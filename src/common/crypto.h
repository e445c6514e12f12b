#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace pf {

using Sha256Digest = std::array<unsigned char, 32>;

// The system's SHA-256 (OpenSSL on Linux, CNG on Windows); nullopt when it fails.
std::optional<Sha256Digest> sha256(std::string_view data);

// Fills `out` from the system's cryptographic random source; false when it fails.
bool randomBytes(std::span<unsigned char> out);

// Compares without an early exit, so the time taken reveals nothing of where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace pf
