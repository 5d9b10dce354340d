// Every protocol through a real SOCKS5 server (microsocks, with and without
// a login), and through a scripted one whose replies go wrong.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ftp/ftp_script.h"
#include "harness/harness.h"
#include "harness/peer.h"
#include "harness/test_ca.h"
#include "http/http_script.h"
#include "mail/mail_script.h"
#include "program_test.h"

namespace brimlet {
namespace {

using test::Peer;
using test::RunResult;

const char* const kMicrosocks = "/usr/bin/microsocks";

class Socks : public test::ProgramTest {
 protected:
  void SetUp() override {
    if (::access(kMicrosocks, X_OK) != 0) {
      if (std::getenv("CI")) ADD_FAILURE() << "microsocks is not installed (scripts/install-deps.sh)";
      GTEST_SKIP() << "microsocks not installed";
    }
    port_ = test::free_port();
    server_ = std::make_unique<test::ServerProcess>(
        std::vector<std::string>{kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", "sock", "-P",
                                 "s0cks"},
        port_);
    ASSERT_TRUE(server_->ready());
  }
  [[nodiscard]] std::string proxy(const std::string& scheme = "socks5") const {
    return scheme + "://sock:s0cks@127.0.0.1:" + std::to_string(port_);
  }
  int port_ = 0;
  std::unique_ptr<test::ServerProcess> server_;
};

TEST_F(Socks, HttpAndHttpsByAddressAndByName) {
  const test::TestCa& ca = test::TestCa::get();
  for (const std::string scheme : {"socks5", "socks5h"}) {
    SCOPED_TRACE(scheme);
    Peer plain(test::http_exchange(test::http_reply("200 OK", "plain"), "GET /a HTTP/1.0"));
    RunResult r = run({"http", "get", "HOSTFILE(http://localhost:" + std::to_string(plain.port()) + "/a)",
                       "LOCALFILE(a)", "SOCKSPROXY(" + proxy(scheme) + ")"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_clean(plain);
    EXPECT_EQ(dir.read("a"), "plain");
    EXPECT_EQ(r.out.find("s0cks"), std::string::npos);

    // TLS inside the tunnel, the name checked as on a direct connection;
    // the proxy from ALL_PROXY.
    Peer tls("T: accept\n" + test::http_exchange(test::http_reply("200 OK", "secure"), "GET /s HTTP/1.0"));
    r = run({"http", "get", "HOSTFILE(https://localhost:" + std::to_string(tls.port()) + "/s)", "LOCALFILE(s)",
             "CACERT(" + ca.ca_file() + ")"},
            {"ALL_PROXY=" + proxy(scheme)});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_clean(tls);
    EXPECT_EQ(dir.read("s"), "secure");
  }
}

TEST_F(Socks, PassiveFtpControlAndData) {
  Peer ftp(test::kLogon + test::kTypeI + "C: EPSV\nP: epsv\nC: RETR f\nS: 150 go\nD> accept\nD< through socks\n"
                                         "D: close\nS: 226 ok\n");
  std::vector<std::string> args = {"ftp", "get", "HOST(127.0.0.1)", "PORT(" + std::to_string(ftp.port()) + ")",
                                   "USERID(anon)", "PASSWORD(s3cret)", "HOSTFILE(f)", "LOCALFILE(f)",
                                   "SOCKSPROXY(" + proxy() + ")"};
  RunResult r = run(args);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_clean(ftp);
  EXPECT_EQ(dir.read("f"), "through socks");

  // Active mode would need the proxy to take a connection for us.
  Peer none("N: 300\n");
  args[3] = "PORT(" + std::to_string(none.port()) + ")";
  args.push_back("PASSIVE(no)");
  r = run(args);
  EXPECT_EQ(r.exit_code, 5) << r.out;
  EXPECT_NE(r.out.find("Active FTP data connections cannot come through the SOCKS proxy 127.0.0.1:" +
                       std::to_string(port_) + ": give PASSIVE(yes)."),
            std::string::npos)
      << r.out;
  expect_clean(none);
}

TEST_F(Socks, Pop3AndSmtp) {
  const test::Pop3Box box({"Subject: one\r\n\r\nbody\r\n", "Subject: two\r\n\r\nbody\r\n"});
  Peer pop3(box.logon("me", "pw") + box.stat());
  RunResult r = run({"email", "mw", "host(127.0.0.1)", "port(" + std::to_string(pop3.port()) + ")", "userid(me)",
                     "password(pw)", "SOCKSPROXY(" + proxy("socks5h") + ")"});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  expect_clean(pop3);

  Peer smtp(test::smtp_accepted());
  r = run({"email", "send", "host(127.0.0.1)", "port(" + std::to_string(smtp.port()) + ")", "from(jo@here.example)",
           "to(bo@there.example)", "subject(Hi)", "notetext(through socks)"},
          {"ALL_PROXY=" + proxy()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_clean(smtp);
  ASSERT_EQ(smtp.messages().size(), 1u);
  EXPECT_NE(smtp.messages()[0].find("through socks"), std::string::npos);
}

TEST_F(Socks, WrongLoginAndNoProxyForTheHost) {
  Peer none("N: 300\n");
  RunResult r = run({"ftp", "delete", "HOST(127.0.0.1)", "PORT(" + std::to_string(none.port()) + ")",
                     "USERID(u)", "PASSWORD(p)", "HOSTFILE(x)",
                     "SOCKSPROXY(socks5://sock:wrong@127.0.0.1:" + std::to_string(port_) + ")"});
  EXPECT_EQ(r.exit_code, 50) << r.out;
  EXPECT_NE(r.out.find("the SOCKS proxy refused the user name and password"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("wrong"), std::string::npos) << r.out;
  expect_clean(none);

  // no_proxy lists the host: ALL_PROXY is not taken (the login it names
  // would fail).
  Peer direct(test::kLogon + "C: dele x\nS: 250 ok\n");
  r = run({"ftp", "delete", "HOST(127.0.0.1)", "PORT(" + std::to_string(direct.port()) + ")", "USERID(anon)",
           "PASSWORD(s3cret)", "HOSTFILE(x)"},
          {"ALL_PROXY=socks5://sock:wrong@127.0.0.1:" + std::to_string(port_), "no_proxy=127.0.0.0/8"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  expect_clean(direct);
}

// A scripted proxy: each reply that goes wrong is a clear message and the
// no-connection code, the server never reached.
TEST(SocksReplies, HostileRepliesAreRefused) {
  struct Case {
    const char* name;
    std::string replies;  // what the proxy sends, whatever the client asks
    std::string message;
  } cases[] = {
      {"refused", std::string("\x05\x00\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 12),
       "the SOCKS proxy could not connect: connection refused (5)"},
      {"unknown code", std::string("\x05\x00\x05\x2a\x00\x01\x00\x00\x00\x00\x00\x00", 12),
       "the SOCKS proxy could not connect: reply code (42)"},
      {"no method", std::string("\x05\xff", 2), "the SOCKS proxy accepts none of the login methods offered"},
      {"method not offered", std::string("\x05\x02", 2), "chose a login method that was not offered"},
      {"SOCKS4", std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8), "the proxy does not speak SOCKS5"},
      {"bad address type", std::string("\x05\x00\x05\x00\x00\x09\x00", 7), "the SOCKS proxy's reply is malformed"},
      {"closed", std::string("\x05", 1), "the SOCKS proxy closed the connection"},
  };
  test::ScratchDir dir;
  const std::string program = dir.install_program(true);
  test::RunOptions options;
  options.cwd = dir.path();
  options.limit_ms = 20000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer holds the connection after its reply ("closed": until the
    // client goes), so what the client sends meanwhile is taken.
    Peer proxy(test::send_step(c.replies) + (c.replies.size() == 1 ? "X: close\n" : "H: 5000\n"),
               test::PeerOptions{.stall_limit_ms = 5000, .repeat = true});
    RunResult r = test::run_program(
        program,
        {"--time-scale=0.02", "ftp", "delete", "HOST(192.0.2.1)", "USERID(u)", "PASSWORD(p)", "HOSTFILE(x)",
         "SOCKSPROXY(" + proxy.address() + ")"},
        options);
    EXPECT_EQ(r.exit_code, 50) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Could not connect to host [192.0.2.1]"), std::string::npos) << r.out;
    proxy.finish();
  }
  // A proxy that never answers: each attempt ends at its limit.
  Peer silent("H: 20000\n", test::PeerOptions{.stall_limit_ms = 20000, .repeat = true});
  RunResult r = test::run_program(program,
                                  {"--time-scale=0.005", "ftp", "delete", "HOST(192.0.2.1)", "USERID(u)",
                                   "PASSWORD(p)", "HOSTFILE(x)", "SOCKSPROXY(" + silent.address() + ")"},
                                  options);
  EXPECT_EQ(r.exit_code, 50) << r.out;
  EXPECT_NE(r.out.find("the SOCKS proxy did not answer in time"), std::string::npos) << r.out;
  silent.finish();
}

}  // namespace
}  // namespace brimlet
