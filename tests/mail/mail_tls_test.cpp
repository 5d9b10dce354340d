// TLS for POP3 and SMTP against the scripted servers and a TLS peer: a
// server that will not start TLS, certificates that must be refused, a CA
// file that cannot be used. Whatever fails, no user id, password or AUTH
// goes over the wire.
#include <gtest/gtest.h>

#include "harness/drivers.h"
#include "harness/test_ca.h"
#include "mail_script.h"
#include "net/limits.h"
#include "pop3/pop3_drivers.h"
#include "smtp/smtp.h"

namespace brimlet {
namespace {

using test::expect_played;
using test::Peer;
using test::ScratchDir;
using test::TestCa;

// Runs the POP3 and SMTP drivers into TLS setups that must fail, with one login that succeeds for
// contrast. The fixture's two record makers differ in protocol but share the peer's host, the
// credentials and the test CA file, and the caller picks the TLS mode. Each test then checks the
// return code together with what reached the peer: lines received, raw bytes, or the count of
// connections. The message file lives in the fixture's directory and is shared by all runs within
// one test.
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
    // The script ends at the refusal: the POP3 client must give up without a user line or even a
    // quit.
    Peer server("R: +OK ready\nC: stls\nR: -ERR no such thing\n");
    CommandRecord r = pop3_record(server.port(), kTlsYes);
    EXPECT_EQ(run_driver(mail_waiting, r), 62);
    expect_played(server);
    EXPECT_EQ(server.received(), std::vector<std::string>{"stls"});
  }
  // Unlike POP3, the SMTP client takes its leave with quit in both cases. The second server offers
  // AUTH PLAIN before TLS is up, and the client must not take it.
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> commands;
  } cases[] = {
      {"STARTTLS not offered", "R: 220 fake ready\nC: EHLO [127.0.0.1]\nR: 250 OK\n" + test::kSmtpQuit,
       {"EHLO [127.0.0.1]", "quit"}},
      {"STARTTLS refused",
       "R: 220 fake ready\nC: EHLO [127.0.0.1]\nB: 250-fake\\r\\n250-AUTH PLAIN\\r\\n250 STARTTLS\\r\\n\n"
       "C: STARTTLS\nR: 454 TLS not available now\n" + test::kSmtpQuit,
       {"EHLO [127.0.0.1]", "STARTTLS", "quit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer server(c.script);
    CommandRecord r = smtp_record(server.port(), kTlsYes);
    EXPECT_EQ(smtp_send_message(r), 62);
    expect_played(server);
    // Comparing the full list of commands shows that no AUTH or MAIL slipped in between.
    EXPECT_EQ(server.received(), c.commands);
    EXPECT_TRUE(server.messages().empty());
  }
  EXPECT_EQ(log().find("secret"), std::string::npos);
}

TEST_F(MailTls, CertificatesThatCannotBeTrustedAreRefused) {
  // The client refuses the handshake: nothing is sent after it.
  for (const char* cert : {"unknown-ca", "other-name", "expired"}) {
    for (bool smtp : {false, true}) {
      SCOPED_TRACE(std::string(cert) + (smtp ? " SMTP" : " POP3"));
      // Implicit TLS puts the handshake before any greeting, so the same one-step script serves
      // both protocols.
      Peer peer(std::string("T: refused ") + cert + "\n");
      int code = 0;
      if (smtp) {
        CommandRecord r = smtp_record(peer.port(), kTlsImplicit);
        code = smtp_send_message(r);
      } else {
        CommandRecord r = pop3_record(peer.port(), kTlsImplicit);
        code = run_driver(mail_waiting, r);
      }
      expect_played(peer);
      // Both protocols report 60 for all three certificates, apart from the 62 for a server that
      // will not start TLS.
      EXPECT_EQ(code, 60) << log();
      EXPECT_TRUE(peer.raw().empty()) << "nothing is sent after the handshake";
    }
  }
  EXPECT_NE(log().find("127.0.0.1"), std::string::npos) << "the message names the host: " << log();
}

TEST_F(MailTls, TrustedCertificateFromTheFirstByte) {
  // The same CA file and mode as in the refusals, but a certificate the client accepts, so it is
  // the certificate that decides there. The user id and password go out only inside this session.
  Peer peer("T: accept\nR: +OK hi\nC: user me\nR: +OK\nC: pass secret\nR: +OK\nC: stat\nR: +OK\n");
  CommandRecord r = pop3_record(peer.port(), kTlsImplicit);
  EXPECT_EQ(run_driver(mail_waiting, r), 0) << log();
  expect_played(peer);
  EXPECT_EQ(peer.raw(), (std::vector<std::string>{"user me\r\n", "pass secret\r\n", "stat\r\n"}));
}

TEST_F(MailTls, CaFileThatCannotBeUsedEndsBeforeConnecting) {
  // Both peers outlive the loop, so the connection counts at the end cover both CA files.
  Peer pop3("N: 100000");
  Peer smtp("N: 100000");
  // One file does not exist, the other exists but is malformed; both must end with 77 and be named
  // in the message file.
  for (const std::string& ca_file : {dir.file("missing.pem"), TestCa::get().malformed_file()}) {
    SCOPED_TRACE(ca_file);
    CommandRecord p = pop3_record(pop3.port(), kTlsImplicit);
    p.ca_file.set(ca_file);
    EXPECT_EQ(run_driver(mail_waiting, p), 77);
    // STARTTLS mode here and implicit TLS for POP3 above: in either mode the CA file is checked
    // before connecting, even though STARTTLS would begin in clear text.
    CommandRecord s = smtp_record(smtp.port(), kTlsYes);
    s.ca_file.set(ca_file);
    EXPECT_EQ(smtp_send_message(s), 77);
    EXPECT_NE(log().find(ca_file), std::string::npos) << log();
  }
  expect_played(pop3);
  expect_played(smtp);
  EXPECT_EQ(pop3.connections(), 0);
  EXPECT_EQ(smtp.connections(), 0);
}

TEST_F(MailTls, AuthIsNeverSentInClearText) {
  Peer server("N: 100000");
  // The record carries a user id and password, so the send needs AUTH; with TLS off, that is
  // enough to refuse it with 154.
  CommandRecord r = smtp_record(server.port(), kTlsNo);
  EXPECT_EQ(smtp_send_message(r), 154);
  expect_played(server);
  // The refusal follows from the record alone, before any connection is made.
  EXPECT_EQ(server.connections(), 0);
  EXPECT_NE(log().find("SMTP AUTH is never sent over an unencrypted connection"), std::string::npos);
}

}  // namespace
}  // namespace brimlet
