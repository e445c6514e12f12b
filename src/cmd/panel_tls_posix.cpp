/*
 * Turns the panel's TLS settings into an OpenSSL server context ready to accept handshakes, or
 * into an error text that stops the start. The operator's files and the self-signed certificate
 * take the same path: PEM text is parsed into a certificate, its chain and a key, the pair is
 * checked, and only then is a context configured from it. Failures travel as text in the error
 * field of each result, so a caller looks there before using the rest. OpenSSL queues its errors
 * per thread, so failed calls are followed by a clearing of that queue, lest a later TLS operation
 * report a stale entry.
 */
#include "cmd/panel_tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "cmd/self_signed.h"
#include "common/atomic_file.h"
#include "common/error_text.h"
#include "common/interfaces.h"

namespace pf {
namespace {

// The free function is part of the type, so the pointer needs no deleter passed in and frees on
// every return path. It must return void, which is why a BIO is paired with BIO_free_all and not
// BIO_free.
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;

// Mozilla's "intermediate" list for TLS 1.2; TLS 1.3 keeps OpenSSL's own three suites, which
// are the same list's.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:prime256v1:secp384r1";

// One PEM file as named by its setting, read whole.
struct FileText {
  std::string text;
  Failure error;
};

// `what` only names the setting in error texts. Directories are caught first because fopen may
// open one for reading and fail only at the first read, with a less helpful reason.
FileText readPemFile(const std::string& what, const std::string& path) {
  FileText file;
  std::error_code fsError;
  if (std::filesystem::is_directory(path, fsError)) {
    file.error = fmt::format("{} \"{}\": 无法读取: 这是一个目录", what, path);
    return file;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    // Kept at once, since the calls that build the message may change errno.
    const int err = errno;
    const char* reason = err == ENOENT ? "文件不存在" : "无法读取";
    file.error = fmt::format("{} \"{}\": {}: {}", what, path, reason,
                             errorText(boost::system::error_code(err, boost::system::system_category())));
    return file;
  }
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) file.text.append(buf, n);
  // fread returns 0 both at the end of the file and on a failure; only ferror tells them apart.
  // errno is taken before fclose can overwrite it.
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) {
    file.error = fmt::format("{} \"{}\": 无法读取: {}", what, path,
                             errorText(boost::system::error_code(err, boost::system::system_category())));
  }
  return file;
}

// A certificate and its key as the panel serves them.
struct Identity {
  // The certificate the key belongs to: the first one in the file.
  Owned<X509, X509_free> leaf;
  // The remaining certificates in file order, sent along with the leaf; empty for a self-signed
  // one.
  std::vector<Owned<X509, X509_free>> chain;
  Owned<EVP_PKEY, EVP_PKEY_free> key;
  Failure error;
};

// Blocks of other kinds, such as a private key, are skipped by the PEM reader, so a file holding
// both certificate and key works. The BIO reads straight from `pem` without copying it. An empty
// result means no certificate was found.
std::vector<Owned<X509, X509_free>> readCertificates(const std::string& pem) {
  std::vector<Owned<X509, X509_free>> found;
  Owned<BIO, BIO_free_all> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (in) {
    Owned<X509, X509_free> certificate(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    found.push_back(std::move(certificate));
  }
  // The end of the file reads as an error too; it says nothing about the file.
  ERR_clear_error();
  return found;
}

// Null when no key could be read. The callback supplies a zero-length pass phrase, so a key locked
// with a real one does not open either.
Owned<EVP_PKEY, EVP_PKEY_free> readKey(const std::string& pem) {
  Owned<BIO, BIO_free_all> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // No pass-phrase prompt: the gateway runs without a terminal to ask on.
  auto noPassphrase = [](char*, int, int, void*) { return 0; };
  Owned<EVP_PKEY, EVP_PKEY_free> key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, noPassphrase, nullptr) : nullptr);
  ERR_clear_error();
  return key;
}

// For the `auto` file both texts are the same, as it holds certificate and key together.
Identity readIdentity(const std::string& certWhat, const std::string& certPath, const std::string& certPem,
                      const std::string& keyWhat, const std::string& keyPath, const std::string& keyPem) {
  Identity id;
  auto certificates = readCertificates(certPem);
  if (certificates.empty()) {
    id.error = fmt::format("{} \"{}\": 不是PEM格式的证书 (找不到 BEGIN CERTIFICATE)", certWhat, certPath);
    return id;
  }
  id.key = readKey(keyPem);
  if (!id.key) {
    id.error = fmt::format("{} \"{}\": 不是PEM格式的私钥 (或私钥已加密)", keyWhat, keyPath);
    return id;
  }
  id.leaf = std::move(certificates.front());
  // Checked here so that the message can name both files; configure could only report a general
  // refusal.
  if (X509_check_private_key(id.leaf.get(), id.key.get()) != 1) {
    ERR_clear_error();
    id.error = fmt::format("{} \"{}\": 私钥与证书 \"{}\" 不匹配", keyWhat, keyPath, certPath);
    return id;
  }
  // Starts at 1 because the first was moved into the leaf: three certificates give a leaf and a
  // chain of two.
  for (std::size_t i = 1; i < certificates.size(); ++i) id.chain.push_back(std::move(certificates[i]));
  return id;
}

// Bytes 0A and FF become "0A:FF"; a whole SHA-256 is 32 bytes, hence 95 characters. Empty if the
// digest fails.
std::string fingerprintOf(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &size) != 1) return {};
  std::string text;
  for (unsigned int i = 0; i < size; ++i) text += fmt::format("{}{:02X}", i ? ":" : "", digest[i]);
  return text;
}

// The comparison gives 0 for a date it cannot read, so such a certificate counts as expired too.
bool hasExpired(X509* certificate) { return X509_cmp_current_time(X509_get0_notAfter(certificate)) <= 0; }

// Protocols, ciphers and options of the panel's context, then the certificate and key.
Failure configure(PanelTls& tls, Identity& id) {
  SSL_CTX* ctx = tls.context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // No compression (CRIME), no renegotiation, no session tickets whose key would never rotate;
  // the client's cipher order stands, as the intermediate profile says.
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_clear_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The cipher list governs TLS 1.2 only. Automatic DH parameters are needed for its DHE suites,
  // which could not be negotiated without any.
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1 || SSL_CTX_set1_groups_list(ctx, kGroups) != 1 ||
      SSL_CTX_set_dh_auto(ctx, 1) != 1) {
    ERR_clear_error();
    return "OpenSSL拒绝了面板的TLS参数";
  }
  // The certificate goes in before the key and the chain, since OpenSSL attaches chain
  // certificates to the one currently selected.
  if (SSL_CTX_use_certificate(ctx, id.leaf.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, id.key.get()) != 1) {
    ERR_clear_error();
    return "OpenSSL拒绝了证书或私钥 (密钥类型或长度不被接受)";
  }
  for (auto& certificate : id.chain) {
    // add1 takes its own reference, so `id` still frees its copy; the add0 form would take
    // ownership and lead to a double free.
    if (SSL_CTX_add1_chain_cert(ctx, certificate.get()) != 1) {
      ERR_clear_error();
      return "OpenSSL拒绝了证书链中的证书";
    }
  }
  return std::nullopt;
}

// Names and addresses the made certificate is valid for.
void certificateNames(std::vector<std::string>& names, std::vector<boost::asio::ip::address>& addresses) {
  names = {"localhost"};
  // Zero-filled and passed one byte short, so the name stays terminated even when gethostname cuts
  // it.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && std::string(host) != "localhost")
    names.emplace_back(host);
  addresses = {boost::asio::ip::make_address("127.0.0.1"), boost::asio::ip::make_address("::1")};
  for (const auto& found : interfaceAddresses()) {
    boost::asio::ip::address plain = found.address;
    // Rebuilding from the bytes drops the scope: fe80::1%2 becomes fe80::1. A certificate has no
    // place for a scope, and the duplicate check below would otherwise see two different
    // addresses.
    if (plain.is_v6()) plain = boost::asio::ip::address_v6(plain.to_v6().to_bytes());
    if (std::find(addresses.begin(), addresses.end(), plain) == addresses.end()) addresses.push_back(plain);
  }
}

// `tls` is set only once configure has succeeded, so a result never carries both a context and an
// error.
TlsSetup finish(Identity& id, std::vector<std::string> notes) {
  TlsSetup setup;
  auto tls = std::make_shared<PanelTls>();
  if (auto error = configure(*tls, id)) {
    setup.error = std::move(error);
    return setup;
  }
  setup.fingerprint = fingerprintOf(id.leaf.get());
  setup.tls = std::move(tls);
  setup.notes = std::move(notes);
  return setup;
}

TlsSetup loadOwnCertificate(const Settings& s) {
  TlsSetup setup;
  FileText cert = readPemFile("PORT_FWD_TLS_CERT", s.tlsCert);
  if (cert.error) {
    setup.error = std::move(cert.error);
    return setup;
  }
  FileText key = readPemFile("PORT_FWD_TLS_KEY", s.tlsKey);
  if (key.error) {
    setup.error = std::move(key.error);
    return setup;
  }
  Identity id = readIdentity("PORT_FWD_TLS_CERT", s.tlsCert, cert.text, "PORT_FWD_TLS_KEY", s.tlsKey, key.text);
  if (id.error) {
    setup.error = std::move(id.error);
    return setup;
  }
  std::vector<std::string> notes{fmt::format("🔒 HTTPS: 证书 {} (链中 {} 张)", s.tlsCert, 1 + id.chain.size())};
  // Only a warning: the operator's expired certificate is still served, while an expired `auto`
  // one is replaced.
  if (hasExpired(id.leaf.get())) notes.push_back(fmt::format("⚠️ HTTPS证书已过期: {}", s.tlsCert));
  return finish(id, std::move(notes));
}

TlsSetup loadAutoCertificate(const std::filesystem::path& dir) {
  TlsSetup setup;
  const std::filesystem::path path = dir / kAutoCertificateFile;
  const std::string what = "PORT_FWD_TLS=auto";
  std::error_code fsError;
  if (std::filesystem::exists(path, fsError)) {
    FileText file = readPemFile(what, path.string());
    if (file.error) {
      setup.error = std::move(file.error);
      return setup;
    }
    Identity id = readIdentity(what, path.string(), file.text, what, path.string(), file.text);
    if (id.error) {
      // An unusable file is reported, not overwritten; replacing it is left to the operator.
      setup.error = *id.error + " (删除该文件后重启即生成新证书)";
      return setup;
    }
    // Reusing the file keeps the fingerprint the same across restarts. An expired certificate
    // falls through and is replaced at the same path.
    if (!hasExpired(id.leaf.get())) return finish(id, {fmt::format("🔒 HTTPS: 使用自签名证书 {}", path.string())});
  }
  std::vector<std::string> names;
  std::vector<boost::asio::ip::address> addresses;
  certificateNames(names, addresses);
  SelfSigned made = makeSelfSignedCertificate(names, addresses);
  if (made.error) {
    setup.error = std::move(made.error);
    return setup;
  }
  // Written like the task file: a crash leaves the old file or the new one, readable by the owner only.
  if (auto error = writeFileAtomically(path, made.pem)) {
    setup.error = fmt::format("{} \"{}\": 无法保存自签名证书: {}", what, path.string(), *error);
    return setup;
  }
  // The new text passes the same parsing and pairing checks as a file from disk.
  Identity id = readIdentity(what, path.string(), made.pem, what, path.string(), made.pem);
  if (id.error) {
    setup.error = std::move(id.error);
    return setup;
  }
  return finish(id, {fmt::format("🔒 HTTPS: 已生成自签名证书 {}", path.string())});
}

}  // namespace

TlsSetup loadPanelTls(const Settings& s, const std::filesystem::path& dir) {
  TlsSetup setup;
  if (!s.tlsMode.empty() && s.tlsMode != "auto") {
    setup.error = fmt::format("PORT_FWD_TLS=\"{}\": 只接受 auto (自签名证书) 或不设置", s.tlsMode);
    return setup;
  }
  // True when exactly one of the two is set; the message then names the one given first and the
  // missing one second.
  if (s.tlsCert.empty() != s.tlsKey.empty()) {
    setup.error = fmt::format("{} 已设置而 {} 未设置: 证书和私钥必须同时给出",
                              s.tlsCert.empty() ? "PORT_FWD_TLS_KEY" : "PORT_FWD_TLS_CERT",
                              s.tlsCert.empty() ? "PORT_FWD_TLS_CERT" : "PORT_FWD_TLS_KEY");
    return setup;
  }
  // The operator's own files win over `auto`: they name exactly what to serve.
  if (!s.tlsCert.empty()) return loadOwnCertificate(s);
  if (s.tlsMode == "auto") return loadAutoCertificate(dir);
  // Nothing was set: no context and no error, which means plain HTTP.
  return setup;
}

}  // namespace pf
