#include <windows.h>
#include <bcrypt.h>

#include <climits>

#include "common/crypto.h"
#include "common/scrypt_core.h"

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

std::optional<std::vector<unsigned char>> pbkdf2HmacSha256(std::string_view password,
                                                           std::span<const unsigned char> salt,
                                                           unsigned iterations, std::size_t length) {
  if (password.size() > ULONG_MAX || salt.size() > ULONG_MAX || iterations < 1 || length > ULONG_MAX)
    return std::nullopt;
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                    BCRYPT_ALG_HANDLE_HMAC_FLAG)))
    return std::nullopt;
  std::vector<unsigned char> key(length);
  // Empty inputs still need a valid pointer beside their zero length.
  static unsigned char none = 0;
  NTSTATUS status = ::BCryptDeriveKeyPBKDF2(
      algorithm, password.empty() ? &none : reinterpret_cast<PUCHAR>(const_cast<char*>(password.data())),
      static_cast<ULONG>(password.size()), salt.empty() ? &none : const_cast<PUCHAR>(salt.data()),
      static_cast<ULONG>(salt.size()), iterations, key.data(), static_cast<ULONG>(length), 0);
  ::BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!BCRYPT_SUCCESS(status)) return std::nullopt;
  return key;
}

bool scrypt(std::string_view password, std::span<const unsigned char> salt, const ScryptParams& params,
            std::span<unsigned char> out) {
  return portableScrypt(password, salt, params, out);
}

}  // namespace pf
