/*
 * Backs the hash and random functions with OpenSSL, turning a library failure into nullopt or
 * false.
 */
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

}  // namespace pf
