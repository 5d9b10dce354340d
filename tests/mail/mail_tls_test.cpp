// TLS for POP3 and SMTP against the scripted servers and a TLS peer: a
// server that will not start TLS, certificates that must be refused, a CA
// file that cannot be used. Whatever fails, no user id, password or AUTH
// goes over the wire.
#include <gtest/gtest.h>

#include "harness/drivers.h"
#include "harness/test_ca.h"
#include "mail_fakes.h"
#include "net/limits.h"
#include "pop3/pop3_drivers.h"
#include "smtp/smtp.h"

namespace brimlet {
namespace {

using test::FakePop3;
using test::FakeSmtp;
using test::ScratchDir;
using test::TestCa;
using test::TlsPeer;

class MailTls : public ::testing::Test {
 protected:
  CommandRecord pop3_record(int port, std::int32_t mode) {
    CommandRecord r{};
    r.host.set("127.0.0.1");
    r.port = port;
    r.operation = Operation::mail_waiting;
    r.userid.set("me");
    r.password.set("secret");
    r.message_file.set(dir.file("messages.txt"));
    r.tls_mode = mode;
    r.ca_file.set(TestCa::get().ca_file());
    return r;
  }
  CommandRecord smtp_record(int port, std::int32_t mode) {
    CommandRecord r = test::send_record(port, dir);
    r.userid.set("jo");
    r.password.set("secret");
    r.tls_mode = mode;
    r.ca_file.set(TestCa::get().ca_file());
    return r;
  }
  std::string log() { return dir.exists("messages.txt") ? dir.read("messages.txt") : ""; }
  ScratchDir dir;
};

TEST_F(MailTls, ServerThatWillNotStartTlsGetsNoSecrets) {
  {
    FakePop3 server({"Subject: x\r\n\r\nx\r\n"});  // answers "stls" with -ERR
    CommandRecord r = pop3_record(server.port(), kTlsYes);
    EXPECT_EQ(run_driver(mail_waiting, r), 62);
    server.stop();
    EXPECT_EQ(server.commands(), std::vector<std::string>{"stls"});
  }
  struct Case {
    const char* name;
    FakeSmtp::Replier reply;
    std::vector<std::string> commands;
  } cases[] = {
      {"STARTTLS not offered", nullptr, {"EHLO [127.0.0.1]", "quit"}},
      {"STARTTLS refused",
       [](const std::string& line, int) -> std::string {
         if (line.rfind("EHLO", 0) == 0) return "250-fake\r\n250-AUTH PLAIN\r\n250 STARTTLS\r\n";
         if (line == "STARTTLS") return "454 TLS not available now\r\n";
         return "";
       },
       {"EHLO [127.0.0.1]", "STARTTLS", "quit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtp server(c.reply);
    CommandRecord r = smtp_record(server.port(), kTlsYes);
    EXPECT_EQ(smtp_send_message(r), 62);
    server.stop();
    EXPECT_EQ(server.commands(), c.commands);
    EXPECT_TRUE(server.messages().empty());
  }
  EXPECT_EQ(log().find("secret"), std::string::npos);
}

TEST_F(MailTls, CertificatesThatCannotBeTrustedAreRefused) {
  const TestCa& ca = TestCa::get();
  struct Case {
    const char* name;
    const test::CertFiles& cert;
  } cases[] = {{"unknown CA", ca.unknown_ca()}, {"other name", ca.other_name()}, {"expired", ca.expired()}};
  for (const auto& c : cases) {
    for (bool smtp : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (smtp ? " SMTP" : " POP3"));
      TlsPeer peer(c.cert, smtp ? "220 hi\r\n" : "+OK hi\r\n");
      int code = 0;
      if (smtp) {
        CommandRecord r = smtp_record(peer.port(), kTlsImplicit);
        code = smtp_send_message(r);
      } else {
        CommandRecord r = pop3_record(peer.port(), kTlsImplicit);
        code = run_driver(mail_waiting, r);
      }
      peer.finish();
      EXPECT_EQ(code, 60) << log();
      EXPECT_EQ(peer.received(), "") << "nothing is sent after the handshake";
    }
  }
  EXPECT_NE(log().find("127.0.0.1"), std::string::npos) << "the message names the host: " << log();
}

TEST_F(MailTls, TrustedCertificateFromTheFirstByte) {
  TlsPeer peer(TestCa::get().server(), "+OK hi\r\n", "+OK\r\n");
  CommandRecord r = pop3_record(peer.port(), kTlsImplicit);
  EXPECT_EQ(run_driver(mail_waiting, r), 0) << log();
  peer.finish();
  EXPECT_EQ(peer.received(), "user me\r\npass secret\r\nstat\r\n");
}

TEST_F(MailTls, CaFileThatCannotBeUsedEndsBeforeConnecting) {
  FakePop3 pop3({"Subject: x\r\n\r\nx\r\n"});
  FakeSmtp smtp;
  for (const std::string& ca_file : {dir.file("missing.pem"), TestCa::get().malformed_file()}) {
    SCOPED_TRACE(ca_file);
    CommandRecord p = pop3_record(pop3.port(), kTlsImplicit);
    p.ca_file.set(ca_file);
    EXPECT_EQ(run_driver(mail_waiting, p), 77);
    CommandRecord s = smtp_record(smtp.port(), kTlsYes);
    s.ca_file.set(ca_file);
    EXPECT_EQ(smtp_send_message(s), 77);
    EXPECT_NE(log().find(ca_file), std::string::npos) << log();
  }
  pop3.stop();
  smtp.stop();
  EXPECT_TRUE(pop3.commands().empty());
  EXPECT_EQ(smtp.connections(), 0);
}

TEST_F(MailTls, AuthIsNeverSentInClearText) {
  FakeSmtp server;
  CommandRecord r = smtp_record(server.port(), kTlsNo);
  EXPECT_EQ(smtp_send_message(r), 154);
  server.stop();
  EXPECT_EQ(server.connections(), 0);
  EXPECT_NE(log().find("SMTP AUTH is never sent over an unencrypted connection"), std::string::npos);
}

}  // namespace
}  // namespace brimlet
