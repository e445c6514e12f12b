#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include "common/crypto.h"

namespace pf {

std::optional<Sha256Digest> sha256(std::string_view data) {
  Sha256Digest digest{};
  unsigned int size = 0;
  // The deleter frees the context on either return; a null context stops the chain below before
  // its first use.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(md.get(), data.data(), data.size()) == 1 &&
            EVP_DigestFinal_ex(md.get(), digest.data(), &size) == 1 && size == digest.size();
  if (!ok) return std::nullopt;
  return digest;
}

bool randomBytes(std::span<unsigned char> out) {
  // RAND_bytes takes its count as an int, so a longer span is refused here instead of being
  // narrowed.
  if (out.size() > INT_MAX) return false;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::optional<std::vector<unsigned char>> pbkdf2HmacSha256(std::string_view password,
                                                           std::span<const unsigned char> salt,
                                                           unsigned iterations, std::size_t length) {
  if (password.size() > INT_MAX || salt.size() > INT_MAX || iterations < 1 || iterations > INT_MAX ||
      length > INT_MAX)
    return std::nullopt;
  std::vector<unsigned char> key(length);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(length), key.data()) != 1)
    return std::nullopt;
  return key;
}

bool scrypt(std::string_view password, std::span<const unsigned char> salt, const ScryptParams& params,
            std::span<unsigned char> out) {
  if (!scryptCostBounded(params)) return false;
  // OpenSSL counts N's table and the p lanes: at most 64 KiB beyond our bound.
  const std::uint64_t maxMemory = kScryptMaxBytes + (std::uint64_t{64} << 10);
  return EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(),
                        std::uint64_t{1} << params.log2N, params.r, params.p, maxMemory, out.data(),
                        out.size()) == 1;
}

}  // namespace pf
