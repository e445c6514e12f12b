// The real binary under HTTPS and with a bind address, driven by curl and openssl s_client.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "cmd/gateway_process.h"
#include "cmd/panel_tls.h"
#include "cmd/test_certificates.h"
#include "command_output.h"
#include "common/atomic_file.h"
#include "http_client.h"
#include "nginx_process.h"
#include "test_support.h"

namespace pf {
namespace {

using namespace std::chrono_literals;
using test::freePort;
using test::GatewayProcess;
using test::Launch;

// A working directory with a tasks.json that puts the panel on a free port.
struct PanelDir {
  // dir is declared before port, so the folder is made and the port chosen before the body writes
  // that port into tasks.json. A GatewayProcess must be started on the folder only after this,
  // since it reads its panel port from there.
  PanelDir() : port(freePort()) {
    test::writeEmptyTaskFile(dir.path(), port);
  }
  std::string https(const std::string& path = "/") const {
    return "https://localhost:" + std::to_string(port) + path;
  }
  // Each test declares its PanelDir ahead of its GatewayProcess, so the process object is
  // destroyed first and never outlives its working directory.
  test::TempDir dir;
  std::uint16_t port;
};

// The fingerprint in the banner line, or an empty string when the line is missing or malformed. A
// SHA-256 digest is 32 bytes: 64 hex digits and 31 colons between them make the 95 characters the
// pattern asks for.
std::string bannerFingerprint(const std::string& out) {
  std::smatch m;
  static const std::regex line("🔒 证书指纹\\(SHA-256\\): ([0-9A-F:]{95})\n");
  return std::regex_search(out, m, line) ? m[1].str() : std::string();
}

// Catches a chain served without its intermediate (curl trusting only the root fails then), a
// banner with http://, localhost or an outside line for a panel bound to 127.0.0.1, a banner
// without the fingerprint, a cookie without Secure under HTTPS, and a port move that loses
// HTTPS or the bind address.
TEST(BinaryTls, ServesItsCertificateChainAndMovesPortUnderHttps) {
  PanelDir panel;
  auto chain = test::makeChain(panel.dir.path());
  ASSERT_TRUE(chain.server.ok) << chain.server.log;
  GatewayProcess gateway(panel.dir.path(), Launch{{"PORT_FWD_TLS_CERT=" + chain.server.cert.string(),
                                                   "PORT_FWD_TLS_KEY=" + chain.server.key.string(),
                                                   "PORT_FWD_WEB_BIND=127.0.0.1"}});
  const std::string base = "https://127.0.0.1:" + std::to_string(panel.port);
  // The newline at the end of the awaited text pins the whole address: without it, port 1234 would
  // also match a banner that says 12345 or adds a path.
  ASSERT_TRUE(gateway.waitForOutput("📱 本地访问: " + base + "\n")) << gateway.out() << gateway.err();
  // The expected value is computed from the certificate file, not taken from the gateway's output,
  // so the banner and the log line are both held against an independent source.
  const std::string fingerprint = test::fingerprintOf(panel.dir / "server-cert.pem");
  EXPECT_EQ(bannerFingerprint(gateway.out()), fingerprint) << gateway.out();
  // The "] " prefix selects the activity log line; the banner's own line has the lock sign before
  // the same words and would not match.
  EXPECT_NE(gateway.out().find("] 证书指纹(SHA-256): " + fingerprint + "\n"), std::string::npos);
  EXPECT_NE(gateway.out().find("] 控制面板: " + base + "\n"), std::string::npos);
  EXPECT_EQ(gateway.out().find("外网访问"), std::string::npos) << gateway.out();

  // --cacert replaces curl's default trust with the root alone, so verification succeeds only if
  // the handshake delivers the intermediate. No call passes -k, so a broken chain shows as a
  // non-zero exit code in the first request.
  const std::string curl = "curl -sS --cacert " + chain.root.string();
  const std::string jar = (panel.dir / "jar.txt").string();
  auto check = test::runCommand(curl + " " + base + "/api/auth/check");
  EXPECT_EQ(check.exitCode, 0) << check.text;
  EXPECT_NE(check.text.find("\"hasPassword\":false"), std::string::npos) << check.text;
  // -i puts the response headers into the text, where the cookie's attributes can be matched, and
  // -c saves the session to the jar for the calls below. -d makes the request a POST.
  auto login = test::runCommand(curl + " -i -c " + jar + " -d '{\"password\":\"s3cret\"}' " + base +
                                "/api/auth/login");
  EXPECT_NE(login.text.find("登录成功"), std::string::npos) << login.text;
  // The pattern runs up to the line's end, so Secure must be there and nothing may follow it. The
  // session value is 64 hex digits.
  EXPECT_TRUE(std::regex_search(login.text, std::regex("Set-Cookie: session=[0-9a-f]{64}; Path=/; Expires=[^;]+; "
                                                       "HttpOnly; SameSite=Strict; Secure\r\n")))
      << login.text;

  const std::uint16_t moved = freePort();
  auto move = test::runCommand(curl + " -b " + jar + " -d '{\"port\":\"" + std::to_string(moved) + "\"}' " + base +
                               "/api/settings/webport");
  EXPECT_NE(move.text.find("\"success\":true"), std::string::npos) << move.text;
  const std::string movedBase = "https://127.0.0.1:" + std::to_string(moved);
  // The new address differs from the first in its port, so the banner already in the output cannot
  // satisfy this wait.
  ASSERT_TRUE(gateway.waitForOutput("📱 本地访问: " + movedBase + "\n")) << gateway.out();
  test::CommandOutput stats;
  // Cookies are not tied to a port, so the jar filled at the old address is also sent to the new
  // one; a success here shows that the session outlived the move. stats lives outside the lambda
  // so that a timeout reports the last answer.
  EXPECT_TRUE(test::waitFor([&] {
    stats = test::runCommand(curl + " -b " + jar + " " + movedBase + "/api/stats");
    return stats.text.find("\"success\":true") != std::string::npos;
  }, 10s)) << stats.text;
  EXPECT_FALSE(test::acceptsAt("127.0.0.2", moved));
  // Clear HTTP to the TLS port must be answered with a redirect that keeps the path. curl does not
  // follow it without -L, so the Location header stays in the output.
  auto plain = test::runCommand("curl -sS -i http://127.0.0.1:" + std::to_string(moved) + "/login");
  EXPECT_NE(plain.text.find("Location: " + movedBase + "/login\r\n"), std::string::npos) << plain.text;
  EXPECT_EQ(gateway.signalAndWait(SIGTERM, 15s), 0) << gateway.err();
}

// Catches a panel whose answers over TLS lose the security headers, that sends
// Strict-Transport-Security unasked or over plain HTTP (a self-signed panel would lock browsers
// out), or whose origin check takes the https:// page of its own port for another origin.
TEST(BinaryTls, HeadersAndOriginCheckOverHttps) {
  for (bool hsts : {true, false}) {
    SCOPED_TRACE(hsts ? "PORT_FWD_TLS_HSTS=true" : "no PORT_FWD_TLS_HSTS");
    PanelDir panel;
    auto made = test::makeSelfSigned(panel.dir.path(), "panel");
    ASSERT_TRUE(made.ok) << made.log;
    Launch launch{{"PORT_FWD_TLS_CERT=" + made.cert.string(), "PORT_FWD_TLS_KEY=" + made.key.string()}};
    if (hsts) launch.env.push_back("PORT_FWD_TLS_HSTS=true");
    GatewayProcess gateway(panel.dir.path(), launch);
    ASSERT_TRUE(gateway.waitForOutput("📱 本地访问: https://")) << gateway.out() << gateway.err();
    // A self-signed certificate is its own issuer, so the file itself serves as the trusted root.
    const std::string curl = "curl -sS -i --cacert " + made.cert.string() + " ";
    const std::string jar = (panel.dir / "jar.txt").string();

    auto page = test::runCommand(curl + panel.https("/login"));
    EXPECT_NE(page.text.find("Content-Security-Policy: default-src 'self'"), std::string::npos) << page.text;
    EXPECT_NE(page.text.find("X-Frame-Options: DENY\r\n"), std::string::npos) << page.text;
    // Comparing "was it found" with hsts checks both rounds in one line: the header must be there
    // when asked for and absent otherwise. 31536000 seconds are 365 days.
    EXPECT_EQ(page.text.find("Strict-Transport-Security: max-age=31536000\r\n") != std::string::npos, hsts)
        << page.text;
    auto plain = test::runCommand("curl -sS -i http://localhost:" + std::to_string(panel.port) + "/login");
    EXPECT_NE(plain.text.find("308"), std::string::npos) << plain.text;
    // This holds in the round with HSTS switched on too: the header belongs to the TLS answers and
    // must not appear on the clear-text redirect.
    EXPECT_EQ(plain.text.find("Strict-Transport-Security"), std::string::npos) << plain.text;

    // An Origin header is scheme, host and port with no slash after them, so it is built here
    // instead of with https(), whose default path adds one.
    const std::string own = "https://localhost:" + std::to_string(panel.port);
    auto login = test::runCommand(curl + "-c " + jar + " -H 'Origin: " + own + "' -d '{\"password\":\"s3cret\"}' " +
                                  panel.https("/api/auth/login"));
    EXPECT_NE(login.text.find("登录成功"), std::string::npos) << login.text;
    EXPECT_NE(login.text.find("Cache-Control: no-store\r\n"), std::string::npos) << login.text;
    // A browser may send text/plain to another origin without a preflight, so the panel's own
    // check has to stop such a request. Both calls below send this same body and cookie and differ
    // only in their Origin.
    const std::string add = " -H 'Content-Type: text/plain' -d '{\"name\":\"x\",\"listenPort\":\"" +
                            std::to_string(freePort()) + "\",\"targetAddr\":\"127.0.0.1:9\"}' ";
    // Only the port differs from the panel's own origin. That is still the same site to
    // SameSite=Strict, which ignores ports, so the cookie rule alone would not keep such a page
    // out.
    auto foreign = test::runCommand(curl + "-b " + jar + " -H 'Origin: https://localhost:" +
                                    std::to_string(freePort()) + "'" + add + panel.https("/api/task/add"));
    EXPECT_NE(foreign.text.find("HTTP/1.1 403"), std::string::npos) << foreign.text;
    EXPECT_NE(foreign.text.find("跨站请求被拒绝"), std::string::npos) << foreign.text;
    auto ownAdd = test::runCommand(curl + "-b " + jar + " -H 'Origin: " + own + "'" + add + panel.https("/api/task/add"));
    EXPECT_NE(ownAdd.text.find("\"success\":true"), std::string::npos) << ownAdd.text;
    EXPECT_EQ(gateway.signalAndWait(SIGTERM, 15s), 0) << gateway.err();
  }
}

// Catches an origin check or a redirect that breaks the README's reverse proxy: nginx ends TLS on
// another port and passes the browser's Host on, so the panel's own page posts with an Origin
// of the proxy's address while the panel itself speaks plain HTTP on loopback.
TEST(BinaryTls, BehindTheReadmesReverseProxy) {
  if (!test::NginxProcess::installed()) GTEST_SKIP() << test::kNginx << " is not installed";
  PanelDir panel;
  auto made = test::makeSelfSigned(panel.dir.path(), "proxy");
  ASSERT_TRUE(made.ok) << made.log;
  GatewayProcess gateway(panel.dir.path(), Launch{{"PORT_FWD_WEB_BIND=127.0.0.1"}});
  ASSERT_TRUE(gateway.waitForOutput("📱 本地访问: http://127.0.0.1:")) << gateway.out() << gateway.err();
  const std::uint16_t proxyPort = freePort();
  // Doubled braces come out of fmt::format as single ones, and {0} to {3} are the proxy port,
  // certificate, key and panel port. $http_host hands on the browser's Host with its port, whereas
  // $host would drop it and leave the panel nothing to match the Origin's port against. Buffering
  // is off and the read timeout long so that a long-lived response is passed on as it comes.
  test::NginxProcess nginx(panel.dir.path(), fmt::format(R"(  server {{
    listen 127.0.0.1:{0} ssl;
    ssl_certificate {1};
    ssl_certificate_key {2};
    location / {{
      proxy_pass http://127.0.0.1:{3};
      proxy_http_version 1.1;
      proxy_set_header Host $http_host;
      proxy_set_header X-Forwarded-Proto https;
      proxy_buffering off;
      proxy_read_timeout 1h;
    }}
  }})",
                                                         proxyPort, made.cert.string(), made.key.string(),
                                                         panel.port));
  // The wait also ends when nginx has quit, so a rejected configuration fails at once on the next
  // line instead of using up the whole timeout.
  ASSERT_TRUE(test::waitFor([&] { return test::acceptsAt("127.0.0.1", proxyPort) || !nginx.running(); }));
  ASSERT_TRUE(nginx.running()) << "nginx did not start; see " << (panel.dir / "error.log");

  const std::string proxied = "https://localhost:" + std::to_string(proxyPort);
  const std::string curl = "curl -sS -i --cacert " + made.cert.string() + " ";
  const std::string jar = (panel.dir / "jar.txt").string();
  auto login = test::runCommand(curl + "-c " + jar + " -H 'Origin: " + proxied +
                                "' -d '{\"password\":\"s3cret\"}' " + proxied + "/api/auth/login");
  EXPECT_NE(login.text.find("登录成功"), std::string::npos) << login.text;
  const std::string add = " -H 'Content-Type: application/json' -d '{\"name\":\"x\",\"listenPort\":\"" +
                          std::to_string(freePort()) + "\",\"targetAddr\":\"127.0.0.1:9\"}' ";
  // The panel sees a plain HTTP request, yet the Origin says https and carries the proxy's port.
  // It must be accepted because it agrees with the forwarded Host, not with the panel's own
  // address.
  auto own = test::runCommand(curl + "-b " + jar + " -H 'Origin: " + proxied + "'" + add + proxied + "/api/task/add");
  EXPECT_NE(own.text.find("\"success\":true"), std::string::npos) << own.text;
  auto foreign = test::runCommand(curl + "-b " + jar + " -H 'Origin: https://localhost:" +
                                  std::to_string(freePort()) + "'" + add + proxied + "/api/task/add");
  EXPECT_NE(foreign.text.find("HTTP/1.1 403"), std::string::npos) << foreign.text;
  // The pages come through the proxy with their policy.
  auto page = test::runCommand(curl + "-b " + jar + " " + proxied + "/");
  EXPECT_NE(page.text.find("HTTP/1.1 200"), std::string::npos) << page.text;
  EXPECT_NE(page.text.find("Content-Security-Policy: default-src 'self'"), std::string::npos) << page.text;
  EXPECT_EQ(gateway.signalAndWait(SIGTERM, 15s), 0) << gateway.err();
}

// Catches a panel that accepts TLS 1.0 or 1.1, refuses 1.2 or 1.3, compresses, or lets a client
// renegotiate. The old protocols are offered with every cipher allowed, so a refusal is the
// server's, not the client's.
TEST(BinaryTls, OnlyTls12And13AreAccepted) {
  PanelDir panel;
  auto made = test::makeSelfSigned(panel.dir.path(), "panel");
  ASSERT_TRUE(made.ok) << made.log;
  GatewayProcess gateway(panel.dir.path(),
                         Launch{{"PORT_FWD_TLS_CERT=" + made.cert.string(), "PORT_FWD_TLS_KEY=" + made.key.string()}});
  ASSERT_TRUE(gateway.waitForOutput("📱 本地访问: https://")) << gateway.out() << gateway.err();
  // option is what s_client is called with, version the spelling it prints for the negotiated
  // protocol.
  const struct {
    const char* option;
    const char* version;
    bool accepted;
  } cases[] = {
      {"-tls1 -cipher DEFAULT:@SECLEVEL=0", "TLSv1", false},
      {"-tls1_1 -cipher DEFAULT:@SECLEVEL=0", "TLSv1.1", false},
      {"-tls1_2", "TLSv1.2", true},
      {"-tls1_3", "TLSv1.3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    // Input from /dev/null ends s_client right after the handshake; otherwise it would wait for
    // something to send.
    auto r = test::runCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(panel.port) + " " + c.option +
                              " -CAfile " + made.cert.string() + " -servername localhost </dev/null");
    if (c.accepted) {
      EXPECT_EQ(r.exitCode, 0) << r.text;
      EXPECT_NE(r.text.find(std::string("New, ") + c.version + ", Cipher is "), std::string::npos) << r.text;
      // s_client by default carries on after a failed verification, so its exit code does not
      // prove the certificate was accepted and the printed result has to be checked.
      EXPECT_NE(r.text.find("Verify return code: 0 (ok)"), std::string::npos) << r.text;
      EXPECT_NE(r.text.find("Compression: NONE"), std::string::npos) << r.text;
    } else {
      EXPECT_NE(r.exitCode, 0) << r.text;
      // The alert is sent by the server, so it separates a refusal by the panel from a handshake
      // that failed for some other reason.
      EXPECT_NE(r.text.find("alert protocol version"), std::string::npos) << r.text;
    }
  }
  // s_client renegotiates when it reads "R"; the panel refuses.
  auto renegotiation = test::runCommand("sh -c '(echo R; sleep 3) | openssl s_client -tls1_2 -connect 127.0.0.1:" +
                                        std::to_string(panel.port) + "'");
  // Shows that the client really asked; without it, the refusal checked next could be missing for
  // the wrong reason.
  EXPECT_NE(renegotiation.text.find("RENEGOTIATING"), std::string::npos) << renegotiation.text;
  EXPECT_NE(renegotiation.text.find(":no renegotiation:"), std::string::npos) << renegotiation.text;
  EXPECT_EQ(gateway.signalAndWait(SIGTERM, 15s), 0) << gateway.err();
}

// Catches a start that goes on in clear text or on every address after a bad TLS or bind
// setting, or an error that does not say which setting or file is wrong and why.
TEST(BinaryTls, BadSettingsStopTheStart) {
  test::TempDir files;
  auto good = test::makeSelfSigned(files.path(), "good");
  auto other = test::makeSelfSigned(files.path(), "other");
  ASSERT_TRUE(good.ok && other.ok) << good.log << other.log;
  const std::string garbage = (files / "garbage.pem").string();
  ASSERT_FALSE(writeFileAtomically(garbage, "not a certificate\n"));
  const std::string missing = (files / "missing.pem").string();
  const std::string folder = files.path().string();
  const std::string cert = good.cert.string();
  const std::string key = good.key.string();
  struct Case {
    const char* what;
    std::vector<std::string> env;
    // The text that must directly follow the general start-up failure message. It may stop early,
    // as in the bind address rows, where the reason after the colon is left open.
    std::string error;
  };
  // Each row spoils one thing and otherwise uses the matching good pair, so the setting named in
  // the error can only be the spoiled one. The folder row makes reading fail for root as well,
  // which a permission bit cannot do.
  std::vector<Case> cases = {
      {"missing certificate", {"PORT_FWD_TLS_CERT=" + missing, "PORT_FWD_TLS_KEY=" + key},
       "PORT_FWD_TLS_CERT \"" + missing + "\": 文件不存在: no such file or directory"},
      {"missing key", {"PORT_FWD_TLS_CERT=" + cert, "PORT_FWD_TLS_KEY=" + missing},
       "PORT_FWD_TLS_KEY \"" + missing + "\": 文件不存在"},
      {"unreadable key (a folder in its place)", {"PORT_FWD_TLS_CERT=" + cert, "PORT_FWD_TLS_KEY=" + folder},
       "PORT_FWD_TLS_KEY \"" + folder + "\": 无法读取"},
      {"garbage certificate", {"PORT_FWD_TLS_CERT=" + garbage, "PORT_FWD_TLS_KEY=" + key},
       "PORT_FWD_TLS_CERT \"" + garbage + "\": 不是PEM格式的证书"},
      {"garbage key", {"PORT_FWD_TLS_CERT=" + cert, "PORT_FWD_TLS_KEY=" + garbage},
       "PORT_FWD_TLS_KEY \"" + garbage + "\": 不是PEM格式的私钥"},
      {"key of another certificate", {"PORT_FWD_TLS_CERT=" + cert, "PORT_FWD_TLS_KEY=" + other.key.string()},
       "PORT_FWD_TLS_KEY \"" + other.key.string() + "\": 私钥与证书 \"" + cert + "\" 不匹配"},
      {"only the certificate", {"PORT_FWD_TLS_CERT=" + cert},
       "PORT_FWD_TLS_CERT 已设置而 PORT_FWD_TLS_KEY 未设置"},
      {"only the key", {"PORT_FWD_TLS_KEY=" + key}, "PORT_FWD_TLS_KEY 已设置而 PORT_FWD_TLS_CERT 未设置"},
      {"unknown PORT_FWD_TLS value", {"PORT_FWD_TLS=on"}, "PORT_FWD_TLS=\"on\": 只接受 auto"},
      {"bind address that is a name", {"PORT_FWD_WEB_BIND=localhost"}, "PORT_FWD_WEB_BIND=\"localhost\": "},
      {"bind address out of range", {"PORT_FWD_WEB_BIND=127.0.0.256"}, "PORT_FWD_WEB_BIND=\"127.0.0.256\": "},
  };
  // Permissions do not stop root from reading a file.
  const std::string locked = (files / "locked.pem").string();
  // The key is copied before its permissions are removed, so the good key stays readable for the
  // other rows. The conditions run left to right, and the row is added only if each step worked.
  if (::geteuid() != 0 && std::filesystem::copy_file(key, locked) && ::chmod(locked.c_str(), 0) == 0) {
    cases.push_back({"unreadable key", {"PORT_FWD_TLS_CERT=" + cert, "PORT_FWD_TLS_KEY=" + locked},
                     "PORT_FWD_TLS_KEY \"" + locked + "\": 无法读取: permission denied"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PanelDir panel;
    GatewayProcess gateway(panel.dir.path(), Launch{c.env});
    // A gateway that carried on would not exit within the wait, and the checks below would then
    // find its banner or an answer in clear text on the panel's port.
    EXPECT_EQ(gateway.waitForExit(15s), 1) << gateway.out() << gateway.err();
    EXPECT_NE(gateway.err().find("❌ 控制面板无法启动: " + c.error), std::string::npos) << gateway.err();
    EXPECT_EQ(gateway.out().find("本地访问"), std::string::npos) << gateway.out();
    EXPECT_FALSE(test::httpRequest(panel.port, test::http::verb::get, "/login"));
  }
}

// Catches an `auto` certificate that is made anew at every start (browsers would warn again
// each time), kept readable by others, not the one fingerprinted in the banner, or lacking the
// names and key type the panel is reached and checked by.
TEST(BinaryTls, AutoCertificateIsKeptPrivateAndReused) {
  PanelDir panel;
  const auto file = panel.dir / kAutoCertificateFile;
  // Kept outside the loop to carry the first start's fingerprint into the second, which runs on
  // the same folder.
  std::string first;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    GatewayProcess gateway(panel.dir.path(), Launch{{"PORT_FWD_TLS=auto"}});
    ASSERT_TRUE(gateway.waitForOutput("📱 本地访问: " + panel.https("") + "\n")) << gateway.out() << gateway.err();
    const std::string fingerprint = bannerFingerprint(gateway.out());
    EXPECT_EQ(fingerprint, test::fingerprintOf(file));
    EXPECT_NE(gateway.out().find(std::string(start == 0 ? "] 🔒 HTTPS: 已生成自签名证书 " : "] 🔒 HTTPS: 使用自签名证书 ") +
                                 file.string() + "\n"),
              std::string::npos)
        << gateway.out();
    // In the first round the comparison below holds trivially; in the second, first is left alone,
    // so a newly made certificate would differ from it.
    if (start == 0) first = fingerprint;
    EXPECT_EQ(fingerprint, first);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits. Both rounds check this, so a second start may not loosen
    // the permissions either.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The body goes to /dev/null and -w prints the status, so the text is exactly "200" unless
    // curl reports an error. Trusting the generated file alone also proves that the certificate is
    // valid for localhost.
    auto r = test::runCommand("curl -sS -o /dev/null -w '%{http_code}' --cacert " + file.string() + " " +
                              panel.https("/login"));
    EXPECT_EQ(r.text, "200");
    EXPECT_EQ(gateway.signalAndWait(SIGTERM, 15s), 0) << gateway.err();
  }
  // The gateway has stopped by now; the file it leaves behind is read directly.
  auto text = test::runCommand("openssl x509 -noout -text -in " + file.string());
  EXPECT_NE(text.text.find("ASN1 OID: prime256v1"), std::string::npos) << text.text;
  EXPECT_NE(text.text.find("DNS:localhost"), std::string::npos) << text.text;
  EXPECT_NE(text.text.find("IP Address:127.0.0.1"), std::string::npos) << text.text;
  // openssl prints the IPv6 loopback address ::1 written out in full.
  EXPECT_NE(text.text.find("IP Address:0:0:0:0:0:0:0:1"), std::string::npos) << text.text;
}

}  // namespace
}  // namespace pf
