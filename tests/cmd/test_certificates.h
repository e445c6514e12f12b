#pragma once
// Certificates made for a test with the openssl command, in the test's temporary folder: a
// self-signed one, or a chain of root, intermediate and server certificate.
#include <filesystem>
#include <string>

#include "command_output.h"

namespace pf::test {

struct TestCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;
  // What the openssl commands printed, for a failure's message.
  std::string log = {};
  bool ok = false;
};

// An ECDSA P-256 server certificate for localhost and 127.0.0.1, self-signed.
inline TestCertificate makeSelfSigned(const std::filesystem::path& dir, const std::string& name) {
  TestCertificate made{dir / (name + "-cert.pem"), dir / (name + "-key.pem")};
  auto run = runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost"
                        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1 -keyout " +
                        made.key.string() + " -out " + made.cert.string() + " </dev/null");
  made.log = run.text;
  made.ok = run.exitCode == 0;
  return made;
}

// A server certificate issued by an intermediate authority under a root: `cert` holds the
// server's certificate followed by the intermediate's, `root` the root alone.
struct TestChain {
  TestCertificate server;
  std::filesystem::path root;
};

inline TestChain makeChain(const std::filesystem::path& dir) {
  TestChain chain;
  const std::string d = dir.string() + "/";
  chain.root = dir / "root-cert.pem";
  chain.server = {dir / "chain-cert.pem", dir / "server-key.pem"};
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
  const std::string steps[] = {
      "openssl req -x509" + ec + "-days 2 -subj /CN=test-root -keyout " + d + "root-key.pem -out " + d +
          "root-cert.pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign",
      "openssl req" + ec + "-subj /CN=test-intermediate -keyout " + d + "mid-key.pem -out " + d + "mid.csr",
      "sh -c 'printf \"basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign\\n\" > " + d + "mid.ext'",
      "openssl x509 -req -days 2 -in " + d + "mid.csr -CA " + d + "root-cert.pem -CAkey " + d +
          "root-key.pem -CAcreateserial -extfile " + d + "mid.ext -out " + d + "mid-cert.pem",
      "openssl req" + ec + "-subj /CN=localhost -keyout " + d + "server-key.pem -out " + d + "server.csr",
      "sh -c 'printf \"subjectAltName=DNS:localhost,IP:127.0.0.1\\n\" > " + d + "server.ext'",
      "openssl x509 -req -days 2 -in " + d + "server.csr -CA " + d + "mid-cert.pem -CAkey " + d +
          "mid-key.pem -CAcreateserial -extfile " + d + "server.ext -out " + d + "server-cert.pem",
      "sh -c 'cat " + d + "server-cert.pem " + d + "mid-cert.pem > " + d + "chain-cert.pem'",
  };
  chain.server.ok = true;
  for (const auto& step : steps) {
    auto run = runCommand(step + " </dev/null");
    chain.server.log += run.text;
    if (run.exitCode != 0) {
      chain.server.ok = false;
      break;
    }
  }
  return chain;
}

// The certificate's SHA-256 fingerprint as openssl prints it: "AB:CD:...".
inline std::string fingerprintOf(const std::filesystem::path& cert) {
  auto run = runCommand("openssl x509 -noout -fingerprint -sha256 -in " + cert.string());
  auto eq = run.text.find('=');
  if (run.exitCode != 0 || eq == std::string::npos) return {};
  std::string value = run.text.substr(eq + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return value;
}

}  // namespace pf::test
