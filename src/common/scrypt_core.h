#pragma once
#include <span>
#include <string_view>

#include "common/crypto.h"

namespace pf {

// scrypt (RFC 7914: Salsa20/8, BlockMix, ROMix) in portable C++ over the system's PBKDF2, for
// the build without OpenSSL; false when PBKDF2 fails or the cost is not bounded.
bool portableScrypt(std::string_view password, std::span<const unsigned char> salt,
                    const ScryptParams& params, std::span<unsigned char> out);

}  // namespace pf
