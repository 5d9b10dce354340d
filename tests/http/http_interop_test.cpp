// The HTTP client against real servers on loopback: nginx (static files, a
// Basic-auth path, a redirect, a missing file) and tinyproxy as the proxy.
// Without the servers the tests skip, except under CI where they fail.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>

#include "core/control_file.h"
#include "harness/drivers.h"
#include "harness/harness.h"
#include "harness/test_ca.h"
#include "http/http_retrieve.h"
#include "net/limits.h"

extern char** environ;

namespace brimlet {
namespace {

const char* const kNginx = "/usr/sbin/nginx";
const char* const kTinyproxy = "/usr/bin/tinyproxy";

bool missing(const char* program) {
  if (::access(program, X_OK) == 0) return false;
  if (std::getenv("CI")) ADD_FAILURE() << program << " is not installed (scripts/install-deps.sh)";
  return true;
}

using test::free_port;
// A server process of the test, stopped and reaped at the end.
using Server = test::ServerProcess;

class HttpInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (missing(kNginx)) GTEST_SKIP() << "nginx not installed";
    std::mt19937 rng(99);
    payload_.resize(700000);
    for (char& c : payload_) c = static_cast<char>(rng() & 0xff);
    ::mkdir(srv.file("www").c_str(), 0755);
    ::mkdir(srv.file("www/files").c_str(), 0755);
    ::mkdir(srv.file("www/private").c_str(), 0755);
    srv.write("www/files/data.bin", payload_);
    srv.write("www/private/secret.txt", "only for usr\n");
    // "usr" / "pass" in Apache MD5 form.
    test::RunResult hash = test::run_program("/usr/bin/openssl", {"passwd", "-apr1", "pass"}, {});
    ASSERT_EQ(hash.exit_code, 0);
    srv.write("htpasswd", "usr:" + hash.out);
    nginx_port_ = free_port();
    tls_port_ = free_port();
    const test::TestCa& ca = test::TestCa::get();
    // The same servers on ::1 where the machine has it (free_port picks on
    // 127.0.0.1; the port is free on ::1 as well in all but rare cases).
    ipv6_ = test::ipv6_loopback_available();
    const std::string plain_v6 = ipv6_ ? "    listen [::1]:" + std::to_string(nginx_port_) + ";\n" : "";
    const std::string tls_v6 = ipv6_ ? "    listen [::1]:" + std::to_string(tls_port_) + " ssl;\n" : "";
    srv.write("nginx.conf",
              "worker_processes 1;\nuser root;\nerror_log " + srv.file("error.log") +
                  ";\npid " + srv.file("nginx.pid") +
                  ";\nevents { worker_connections 64; }\nhttp {\n"
                  // Each request with the number of its TCP connection,
                  // whether its TLS session was resumed, and the bytes of
                  // its body.
                  "  log_format conn '$connection $ssl_session_reused $request $status $body_bytes_sent';\n"
                  "  access_log " + srv.file("access.log") + " conn;\n"
                  "  client_body_temp_path " + srv.file("tmp") + ";\n  server {\n"
                  "    listen 127.0.0.1:" + std::to_string(nginx_port_) + ";\n" + plain_v6 + "    root " +
                  srv.file("www") +
                  ";\n    location /private/ { auth_basic \"Private\"; auth_basic_user_file " +
                  srv.file("htpasswd") + "; }\n    location = /old { return 302 /files/data.bin; }\n"
                  "    location = /to-tls { return 302 https://localhost:" + std::to_string(tls_port_) +
                  "/files/data.bin; }\n  }\n"
                  // Two requests a connection: the third opens a new one,
                  // which resumes the TLS session (nginx gives tickets only
                  // with a shared cache).
                  "  server {\n    keepalive_requests 2;\n    ssl_session_cache shared:TLS:1m;\n    listen 127.0.0.1:" + std::to_string(tls_port_) +
                  " ssl;\n" + tls_v6 +
                  "    ssl_certificate " +
                  ca.server().cert + ";\n    ssl_certificate_key " + ca.server().key + ";\n    root " + srv.file("www") +
                  ";\n    location /private/ { auth_basic \"Private\"; auth_basic_user_file " + srv.file("htpasswd") +
                  "; }\n    location = /to-plain { return 302 http://127.0.0.1:" + std::to_string(nginx_port_) +
                  "/files/data.bin; }\n"
                  // /mine/ only for a client certificate the test CA signed.
                  "    ssl_client_certificate " + ca.ca_file() + ";\n    ssl_verify_client optional;\n"
                  "    location /mine/ { if ($ssl_client_verify != SUCCESS) { return 403; } }\n  }\n}\n");
    nginx_ = std::make_unique<Server>(
        std::vector<std::string>{kNginx, "-p", srv.path(), "-c", srv.file("nginx.conf"), "-g",
                                 "daemon off;"},
        nginx_port_);
    ASSERT_TRUE(nginx_->ready()) << srv.read("error.log");

    rec.operation = Operation::http_retrieve;
    rec.proxy_port = 80;
    rec.message_file.set(dir.file("msgs.txt"));
    rec.local_dir.set(dir.path());
    rec.local_file.set("out");
  }

  void start_proxy() {
    if (missing(kTinyproxy)) GTEST_SKIP() << "tinyproxy not installed";
    proxy_port_ = free_port();
    srv.write("tinyproxy.conf", "Port " + std::to_string(proxy_port_) +
                                    "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" +
                                    srv.file("tinyproxy.log") +
                                    "\"\nLogLevel Connect\nMaxClients 10\nAllow 127.0.0.1\n");
    proxy_ = std::make_unique<Server>(
        std::vector<std::string>{kTinyproxy, "-d", "-c", srv.file("tinyproxy.conf")}, proxy_port_);
    ASSERT_TRUE(proxy_->ready());
    rec.proxy_host.set("127.0.0.1");
    rec.proxy_port = proxy_port_;
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(nginx_port_); }
  std::string tls_base() const { return "https://localhost:" + std::to_string(tls_port_); }
  int get(const std::string& url) {
    rec.host_file.set(url);
    return http_get_url(rec);
  }
  std::string messages() const { return dir.exists("msgs.txt") ? dir.read("msgs.txt") : ""; }

  // A control file of records "file: <name> <url>", run as the program runs it.
  int run_records(const std::vector<std::pair<std::string, std::string>>& records) {
    std::string text;
    for (const auto& [name, url] : records) text += "file: " + name + " " + url + "\n";
    dir.write("urls.ctl", text);
    rec.control_file.set(dir.file("urls.ctl"));
    rec.record_count = 0;
    EXPECT_EQ(control_file_prepass(rec), 0);
    return run_driver(http_retrieve, rec);
  }
  // The access log's lines: "connection reused request status bytes".
  std::vector<std::vector<std::string>> access_log() const {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(srv.exists("access.log") ? srv.read("access.log") : "");
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::vector<std::string> fields;
      for (std::string w; words >> w;) fields.push_back(w);
      lines.push_back(fields);
    }
    return lines;
  }

  test::ScratchDir srv;  // the servers' configuration and files
  test::ScratchDir dir;  // the client's side
  std::string payload_;
  int nginx_port_ = 0;
  int tls_port_ = 0;
  int proxy_port_ = 0;
  bool ipv6_ = false;
  std::unique_ptr<Server> nginx_;
  std::unique_ptr<Server> proxy_;
  CommandRecord rec{};
};

TEST_F(HttpInterop, NginxFilesRedirectsAuthAndErrors) {
  ASSERT_EQ(get(base() + "/files/data.bin"), 0) << messages();
  EXPECT_TRUE(dir.read("out") == payload_);

  rec.local_file.set("moved");
  ASSERT_EQ(get(base() + "/old"), 0) << messages();
  EXPECT_TRUE(dir.read("moved") == payload_);

  rec.local_file.set("*");
  EXPECT_EQ(get(base() + "/private/secret.txt"), 401);
  EXPECT_FALSE(dir.exists("secret.txt"));
  rec.local_file.set("*");
  rec.userid.set("usr");
  rec.password.set("pass");
  ASSERT_EQ(get(base() + "/private/secret.txt"), 0) << messages();
  EXPECT_EQ(dir.read("secret.txt"), "only for usr\n");

  rec.local_file.set("out");
  EXPECT_EQ(get(base() + "/files/none.txt"), 404);
  EXPECT_TRUE(dir.read("out") == payload_);  // kept

  rec.operation = Operation::http_headers;
  rec.local_file.set("headers.txt");
  ASSERT_EQ(get(base() + "/files/data.bin"), 0);
  std::string h = dir.read("headers.txt");
  EXPECT_EQ(h.rfind("URL-Address: " + base() + "/files/data.bin\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << h;
  EXPECT_NE(h.find("\r\nContent-Length: 700000\r\n"), std::string::npos);
  EXPECT_EQ(h.substr(h.size() - 4), "\r\n\r\n");
}

// Kept times, IFNEWER and RESUME against nginx: the file gets the
// Last-Modified time, a second IFNEWER retrieval is answered 304 and keeps
// it, and a partial cut at half is continued with Range and If-Range.
TEST_F(HttpInterop, NginxConditionsAndRanges) {
  const std::string url = base() + "/files/data.bin";
  ASSERT_EQ(get(url), 0) << messages();
  struct stat served {}, local {};
  ASSERT_EQ(::stat(srv.file("www/files/data.bin").c_str(), &served), 0);
  ASSERT_EQ(::stat(dir.file("out").c_str(), &local), 0);
  EXPECT_EQ(local.st_mtime, served.st_mtime);

  rec.if_newer = 1;
  ASSERT_EQ(get(url), 0) << messages();
  EXPECT_NE(messages().find("Local file is current (" + url + ")."), std::string::npos) << messages();
  EXPECT_TRUE(dir.read("out") == payload_);
  rec.if_newer = 0;

  // The validators nginx gives, from its header block.
  rec.operation = Operation::http_headers;
  rec.local_file.set("headers.txt");
  ASSERT_EQ(get(url), 0) << messages();
  std::string etag;
  for (const std::string& line : test::lines_of(dir.read("headers.txt")))
    if (line.rfind("ETag: ", 0) == 0) etag = line.substr(6, line.find('\r') == std::string::npos ? std::string::npos : line.find('\r') - 6);
  ASSERT_FALSE(etag.empty());
  rec.operation = Operation::http_retrieve;
  rec.local_file.set("half");
  rec.resume = kChoiceYes;
  dir.write(".half.part", payload_.substr(0, payload_.size() / 2));
  dir.write(".half.part.info", "source " + url + "\netag " + etag + "\nlength " + std::to_string(payload_.size()) + "\n");
  ASSERT_EQ(get(url), 0) << messages();
  EXPECT_TRUE(dir.read("half") == payload_);
  EXPECT_FALSE(dir.exists(".half.part"));
  EXPECT_FALSE(dir.exists(".half.part.info"));
  // nginx logs the 206 and the bytes it sent: the second half only.
  const std::string log = srv.read("access.log");
  EXPECT_NE(log.find(" 206 " + std::to_string(payload_.size() - payload_.size() / 2)), std::string::npos) << log;
}

// The program with LOCALFILE(con) into a pipe: the body (every byte value
// occurs in it) and nothing else on standard output.
TEST_F(HttpInterop, NginxBodyOnTheConsoleIsExact) {
  std::array<bool, 256> seen{};
  for (char c : payload_) seen[static_cast<unsigned char>(c)] = true;
  ASSERT_EQ(std::count(seen.begin(), seen.end(), true), 256);
  test::RunOptions o;
  o.cwd = dir.path();
  test::RunResult r = test::run_program(dir.install_program(false),
                                        {"http", "get", "hf=" + base() + "/files/data.bin", "lf=con"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out == payload_) << r.out.size() << " bytes";
  EXPECT_FALSE(dir.exists("con"));
}

TEST_F(HttpInterop, TinyproxyAndTheIgnoreFile) {
  start_proxy();
  if (IsSkipped()) return;
  ASSERT_EQ(get(base() + "/files/data.bin"), 0) << messages();
  EXPECT_TRUE(dir.read("out") == payload_);
  // Without a scheme the proxy gets "http://" in front.
  rec.local_file.set("noscheme");
  ASSERT_EQ(get("127.0.0.1:" + std::to_string(nginx_port_) + "/old"), 0) << messages();
  EXPECT_TRUE(dir.read("noscheme") == payload_);
  // An https:// URL goes through a CONNECT tunnel, TLS inside it.
  rec.local_file.set("tls");
  rec.ca_file.set(test::TestCa::get().ca_file());
  ASSERT_EQ(get("https://127.0.0.1:" + std::to_string(tls_port_) + "/files/data.bin"), 0) << messages();
  EXPECT_TRUE(dir.read("tls") == payload_);

  // "localhost" is listed: it goes direct, the proxy never sees it.
  dir.write("ignore.txt", "localhost\n");
  rec.proxy_ignore_file.set(dir.file("ignore.txt"));
  rec.local_file.set("direct");
  ASSERT_EQ(get("http://localhost:" + std::to_string(nginx_port_) + "/files/data.bin"), 0)
      << messages();
  EXPECT_TRUE(dir.read("direct") == payload_);
  std::string log = srv.read("tinyproxy.log");
  EXPECT_NE(log.find("GET http://127.0.0.1:" + std::to_string(nginx_port_) + "/old HTTP/1.0"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(tls_port_) + " HTTP/1.0"), std::string::npos) << log;
  EXPECT_EQ(log.find("localhost"), std::string::npos) << log;
}

TEST_F(HttpInterop, NginxOverTls) {
  rec.ca_file.set(test::TestCa::get().ca_file());
  ASSERT_EQ(get(tls_base() + "/files/data.bin"), 0) << messages();
  EXPECT_TRUE(dir.read("out") == payload_);

  // Basic authorisation goes over https.
  rec.local_file.set("*");
  EXPECT_EQ(get(tls_base() + "/private/secret.txt"), 401);
  rec.local_file.set("*");
  rec.userid.set("usr");
  rec.password.set("pass");
  ASSERT_EQ(get(tls_base() + "/private/secret.txt"), 0) << messages();
  EXPECT_EQ(dir.read("secret.txt"), "only for usr\n");

  // Redirects between http and https, both ways.
  rec.local_file.set("up");
  ASSERT_EQ(get(base() + "/to-tls"), 0) << messages();
  EXPECT_TRUE(dir.read("up") == payload_);
  rec.local_file.set("down");
  ASSERT_EQ(get(tls_base() + "/to-plain"), 0) << messages();
  EXPECT_TRUE(dir.read("down") == payload_);

  rec.local_file.set("out");
  EXPECT_EQ(get(tls_base() + "/files/none.txt"), 404);
  EXPECT_TRUE(dir.read("out") == payload_);  // kept

  // Without the test CA the certificate is not trusted: 60, nothing stored.
  rec.ca_file.clear();
  rec.local_file.set("untrusted");
  EXPECT_EQ(get(tls_base() + "/files/data.bin"), 60);
  EXPECT_FALSE(dir.exists("untrusted"));
  EXPECT_NE(messages().find("The certificate of localhost is not trusted"), std::string::npos) << messages();
}

// A control file of five records: one TCP connection carries all five
// requests, as nginx's log tells; over TLS, with nginx closing after two,
// the later connections resume the first one's session.
TEST_F(HttpInterop, NginxKeepsOneConnectionForAControlFile) {
  std::vector<std::pair<std::string, std::string>> records;
  for (int i = 1; i <= 5; ++i) records.emplace_back("f" + std::to_string(i), base() + "/files/data.bin");
  ASSERT_EQ(run_records(records), 0) << messages();
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(dir.read("f" + std::to_string(i)) == payload_) << i;
  auto log = access_log();
  ASSERT_EQ(log.size(), 5u) << srv.read("access.log");
  for (const auto& line : log) {
    ASSERT_GE(line.size(), 6u);
    EXPECT_EQ(line[0], log[0][0]) << "one connection for every request";
    EXPECT_EQ(line[4], "HTTP/1.1");
    EXPECT_EQ(line[5], "200");
  }

  ::unlink(srv.file("access.log").c_str());
  ::kill(static_cast<pid_t>(std::stol(srv.read("nginx.pid"))), SIGUSR1);  // reopen the log
  for (int i = 0; i < 200 && !srv.exists("access.log"); ++i) ::usleep(10000);
  rec.ca_file.set(test::TestCa::get().ca_file());
  for (auto& record : records) record.second = tls_base() + "/files/data.bin";
  ASSERT_EQ(run_records(records), 0) << messages();
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(dir.read("f" + std::to_string(i)) == payload_) << i;
  log = access_log();
  ASSERT_EQ(log.size(), 5u) << srv.read("access.log");
  std::vector<std::string> connections, resumed;
  for (const auto& line : log) {
    if (connections.empty() || connections.back() != line[0]) {
      connections.push_back(line[0]);
      resumed.push_back(line[1]);
    }
  }
  EXPECT_EQ(connections.size(), 3u) << srv.read("access.log");
  EXPECT_EQ(resumed, (std::vector<std::string>{".", "r", "r"})) << srv.read("access.log");
}

// PARALLEL(4) against nginx: every URL asked once, on at most four
// connections, each file whole, and the first failure in the file's order.
TEST_F(HttpInterop, NginxParallelControlFile) {
  srv.write("www/files/small.txt", "small\n");
  std::vector<std::pair<std::string, std::string>> records;
  for (int i = 1; i <= 12; ++i) {
    const std::string n = std::to_string(i);
    const std::string path = i == 5   ? "/files/none.txt"
                             : i == 9 ? "/private/secret.txt"
                                      : (i % 2 ? "/files/data.bin?" : "/files/small.txt?") + n;
    records.emplace_back("f" + std::to_string(i), base() + path);
  }
  rec.parallel = 4;
  EXPECT_EQ(run_records(records), 404) << messages();
  for (int i = 1; i <= 12; ++i) {
    const std::string name = "f" + std::to_string(i);
    if (i == 5 || i == 9)
      EXPECT_FALSE(dir.exists(name));
    else
      EXPECT_TRUE(dir.read(name) == (i % 2 ? payload_ : "small\n")) << name;
  }
  auto log = access_log();
  ASSERT_EQ(log.size(), 12u) << srv.read("access.log");
  std::vector<std::string> asked, connections;
  for (const auto& line : log) {
    asked.push_back(line[3]);
    if (std::find(connections.begin(), connections.end(), line[0]) == connections.end()) connections.push_back(line[0]);
  }
  std::vector<std::string> every;
  for (const auto& [name, url] : records) every.push_back(url.substr(base().size()));
  std::sort(asked.begin(), asked.end());
  std::sort(every.begin(), every.end());
  EXPECT_EQ(asked, every);
  EXPECT_LE(connections.size(), 4u) << srv.read("access.log");
}

// nginx asks for a client certificate (ssl_verify_client): CERT and KEY
// give it; without them the page is refused.
TEST_F(HttpInterop, NginxClientCertificate) {
  const test::TestCa& ca = test::TestCa::get();
  std::filesystem::create_directories(srv.file("www/mine"));
  srv.write("www/mine/page.txt", "for the certificate\n");
  rec.ca_file.set(ca.ca_file());
  EXPECT_EQ(get(tls_base() + "/mine/page.txt"), 403);
  rec.cert_file.set(ca.client().cert);
  rec.key_file.set(ca.client().key);
  rec.local_file.set("mine");
  ASSERT_EQ(get(tls_base() + "/mine/page.txt"), 0) << messages();
  EXPECT_EQ(dir.read("mine"), "for the certificate\n");
}

// The proxy of the environment (http_proxy) when the record names none,
// and no_proxy keeping a host away from it.
TEST_F(HttpInterop, TinyproxyFromTheEnvironment) {
  start_proxy();
  if (IsSkipped()) return;
  rec.proxy_host.clear();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_port_);
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("no_proxy", "localhost", 1);
  const int via = get(base() + "/files/data.bin");
  rec.local_file.set("direct");
  const int direct = get("http://localhost:" + std::to_string(nginx_port_) + "/files/data.bin");
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  ASSERT_EQ(via, 0) << messages();
  ASSERT_EQ(direct, 0) << messages();
  EXPECT_TRUE(dir.read("out") == payload_);
  EXPECT_TRUE(dir.read("direct") == payload_);
  const std::string log = srv.read("tinyproxy.log");
  EXPECT_NE(log.find("GET http://127.0.0.1:" + std::to_string(nginx_port_) + "/files/data.bin HTTP/1.0"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("localhost"), std::string::npos) << log;
}

// "[::1]:port" in http:// and https:// URLs: the connection goes to ::1,
// the certificate is checked for the address, Basic authorisation works.
TEST_F(HttpInterop, NginxOverIpv6) {
  if (!ipv6_) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  ASSERT_EQ(get("http://[::1]:" + std::to_string(nginx_port_) + "/files/data.bin"), 0) << messages();
  EXPECT_TRUE(dir.read("out") == payload_);
  rec.ca_file.set(test::TestCa::get().ca_file());
  rec.local_file.set("tls");
  ASSERT_EQ(get("https://[::1]:" + std::to_string(tls_port_) + "/files/data.bin"), 0) << messages();
  EXPECT_TRUE(dir.read("tls") == payload_);
  rec.local_file.set("*");
  rec.userid.set("usr");
  rec.password.set("pass");
  ASSERT_EQ(get("https://[::1]:" + std::to_string(tls_port_) + "/private/secret.txt"), 0) << messages();
  EXPECT_EQ(dir.read("secret.txt"), "only for usr\n");
}

}  // namespace
}  // namespace brimlet
