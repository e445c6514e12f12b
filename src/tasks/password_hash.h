#pragma once
#include <string>
#include <string_view>

#include "common/crypto.h"

namespace pf {

// The cost of every password stored from now on: N = 2^15, r = 8, p = 1 is a 32 MiB table and
// about 60 ms for one check on one core of this 15-core VM (bench/password_check.cpp).
inline constexpr ScryptParams kPasswordScrypt{15, 8, 1};

// What the `passwordHash` text holds. An old file keeps the unsalted SHA-256 digest (64 hex
// digits); new passwords are PHC strings "$scrypt$ln=15,r=8,p=1$<salt>$<hash>".
enum class StoredPasswordForm { None, LegacyDigest, Scrypt, Malformed };

StoredPasswordForm storedPasswordForm(std::string_view stored);

// A fresh PHC scrypt string of the password with a new 16-byte salt; "" when the random
// source or the derivation fails.
std::string scryptPasswordHash(std::string_view password, const ScryptParams& params = kPasswordScrypt);

// The old form: the password's SHA-256 as 64 lowercase hex digits.
std::string legacyPasswordDigest(std::string_view password);

enum class PasswordCheck { Match, Mismatch, Unreadable };

// Checks the password against a stored text of either form, comparing in constant time. An
// empty or malformed text never matches; a malformed one costs no derivation at all.
PasswordCheck checkPassword(std::string_view stored, std::string_view password);

}  // namespace pf
