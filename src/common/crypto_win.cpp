/*
 * Backs the hash and random functions with Windows CNG, refusing input whose length does not fit
 * the ULONG its calls take.
 */
#include <windows.h>
#include <bcrypt.h>

#include <climits>

#include "common/crypto.h"

namespace pf {

std::optional<Sha256Digest> sha256(std::string_view data) {
  if (data.size() > ULONG_MAX) return std::nullopt;
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
    return std::nullopt;
  Sha256Digest digest{};
  // The status is held back so that the provider handle is closed before either return.
  NTSTATUS status = ::BCryptHash(algorithm, nullptr, 0,
                                 reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                 static_cast<ULONG>(data.size()), digest.data(),
                                 static_cast<ULONG>(digest.size()));
  ::BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!BCRYPT_SUCCESS(status)) return std::nullopt;
  return digest;
}

bool randomBytes(std::span<unsigned char> out) {
  if (out.size() > ULONG_MAX) return false;
  // The system-preferred flag requires a null algorithm handle, so no provider is opened or closed
  // here.
  NTSTATUS status = ::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  return BCRYPT_SUCCESS(status);
}

}  // namespace pf
