#include "cmd/self_signed.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace pf {
namespace {

template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;

bool addExtension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, certificate, certificate, nullptr, nullptr, 0);
  Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(certificate, ext.get(), -1) == 1;
}

std::string subjectAltNames(const std::vector<std::string>& names,
                            const std::vector<boost::asio::ip::address>& addresses) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& address : addresses) {
    // A scope belongs to one host's interface, not to the address a browser can name.
    std::string literal = address.is_v6() ? boost::asio::ip::address_v6(address.to_v6().to_bytes()).to_string()
                                          : address.to_string();
    text += (text.empty() ? "IP:" : ",IP:") + literal;
  }
  return text;
}

}  // namespace

SelfSigned makeSelfSignedCertificate(const std::vector<std::string>& names,
                                     const std::vector<boost::asio::ip::address>& addresses) {
  SelfSigned made;
  auto fail = [&made](const char* step) {
    made.error = std::string("无法生成自签名证书: ") + step;
    return made;
  };
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  if (!key) return fail("EC key");
  Owned<X509, X509_free> certificate(X509_new());
  if (!certificate || X509_set_version(certificate.get(), 2) != 1) return fail("certificate");

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail("random serial");
  // Positive, as the profile asks of a serial number.
  serial[0] &= 0x7f;
  Owned<BIGNUM, BN_free> serialNumber(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!serialNumber || !BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(certificate.get())))
    return fail("serial");
  // An hour back, so a browser whose clock is a little behind still takes it.
  if (!X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(certificate.get()), static_cast<long>(kSelfSignedDays) * 86400))
    return fail("validity");
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("portfwd panel"), -1, -1, 0) != 1 ||
      X509_set_issuer_name(certificate.get(), subject) != 1 || X509_set_pubkey(certificate.get(), key.get()) != 1)
    return fail("name");
  // A server certificate, not an authority: some browsers refuse an authority's certificate as a server's.
  if (!addExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(certificate.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(certificate.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(certificate.get(), NID_subject_key_identifier, "hash") ||
      !addExtension(certificate.get(), NID_subject_alt_name, subjectAltNames(names, addresses)))
    return fail("extensions");
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) return fail("signature");

  Owned<BIO, BIO_free_all> out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(out.get(), certificate.get()) != 1)
    return fail("PEM");
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  made.pem.assign(data, static_cast<std::size_t>(size));
  return made;
}

}  // namespace pf
