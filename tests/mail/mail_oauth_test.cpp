// OAuth2 logins against the scripted peer over TLS: SMTP AUTH XOAUTH2 and
// OAUTHBEARER, POP3 AUTH in both its forms, the RFC 7628 error challenge
// answered and its status shown, and a mechanism the server does not offer.
// The token comes from TOKENCOMMAND and is never shown.
#include <gtest/gtest.h>

#include "core/base64.h"
#include "harness/drivers.h"
#include "harness/test_ca.h"
#include "mail_script.h"
#include "pop3/pop3_drivers.h"
#include "smtp/smtp.h"

namespace brimlet {
namespace {

using test::expect_played;
using test::Peer;
using test::ScratchDir;
using test::TestCa;

// Plays mail logins end to end: a test writes the server's side as a script, starts a Peer on it,
// builds a record for that peer's port and runs the SMTP or POP3 driver. The peer comes first
// because the record, and the OAUTHBEARER text, need its port. Afterwards the test compares the
// return code, the lines the peer received and the message file. The MailOauth fixture supplies
// the records and the token script, which a test may overwrite before it runs the driver.
const std::string kXoauth2 = "dXNlcj1qbwFhdXRoPUJlYXJlciB0b2stMTIzAQE=";  // user=jo, token tok-123
const std::string kErrorChallenge =  // {"status":"401","schemes":"bearer","scope":"https://mail.example/"}
    "eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIiwic2NvcGUiOiJodHRwczovL21haWwuZXhhbXBsZS8ifQ==";

// The OAUTHBEARER initial response for user jo and token tok-123 (RFC 7628
// section 3.1), for the server on `port`.
std::string oauthbearer_text(int port) {
  // The literal is split before "auth" because a hex escape takes every hex digit that follows:
  // "\x01auth" would read the a as part of the number. The h of host and the p of port are not hex
  // digits, so those need no split.
  return "n,a=jo,\x01host=127.0.0.1\x01port=" + std::to_string(port) + "\x01" "auth=Bearer tok-123\x01\x01";
}

// The text behind the base64 the client sent after `prefix`.
std::string decoded_after(const std::vector<std::string>& lines, const std::string& prefix) {
  // The first line that begins with the prefix wins; rfind with position 0 tests only the start of
  // the line.
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) {
      std::string out;
      // EXPECT rather than ASSERT, since the fatal form cannot be used in a function that returns
      // a value.
      EXPECT_TRUE(base64_decode(l.substr(prefix.size()), out)) << l;
      return out;
    }
  ADD_FAILURE() << "no line begins " << prefix;
  return {};
}

// GoogleTest builds a new fixture for each test, so the scratch directory, token script and
// message file start afresh and a script replaced in one test does not reach the next.
class MailOauth : public ::testing::Test {
 protected:
  void SetUp() override { dir.write("token.sh", "#!/bin/sh\necho tok-123\n"); }
  // Turns a plain record into a token login. The password is left empty, so the token command is
  // the only source of a credential, and implicit TLS matches the scripts that open with a "T:
  // accept" step.
  void with_token(CommandRecord& r, std::int32_t mechanism) {
    r.userid.set("jo");
    r.password.set("");
    // The script is handed to /bin/sh as an argument, so the file needs no execute permission.
    r.token_command.set("/bin/sh " + dir.file("token.sh"));
    r.auth_mechanism = mechanism;
    r.tls_mode = kTlsImplicit;
    r.ca_file.set(TestCa::get().ca_file());
  }
  CommandRecord smtp(int port, std::int32_t mechanism) {
    CommandRecord r = test::send_record(port, dir);
    with_token(r, mechanism);
    return r;
  }
  CommandRecord pop3(int port, std::int32_t mechanism) {
    CommandRecord r{};
    r.host.set("127.0.0.1");
    r.port = port;
    r.operation = Operation::mail_waiting;
    r.message_file.set(dir.file("messages.txt"));
    with_token(r, mechanism);
    return r;
  }
  std::string log() { return dir.exists("messages.txt") ? test::without_time_stamps(dir.read("messages.txt")) : ""; }
  void no_token_shown() { EXPECT_EQ(log().find("tok-123"), std::string::npos) << log(); }
  ScratchDir dir;
};

// The doubled backslashes keep both reply lines within one script step: the step carries the
// characters \r\n, and only the final real newline ends it. "250-" marks a reply line with more to
// follow, "250 " the last one.
std::string smtp_ehlo(const std::string& auth) {
  return "T: accept\nR: 220 ready\nC: EHLO [127.0.0.1]\nB: 250-fake\\r\\n250 AUTH " + auth + "\\r\\n\n";
}

TEST_F(MailOauth, SmtpXoauth2WithTheInitialResponse) {
  // An XOAUTH2 response holds no host or port, so the whole AUTH line is known beforehand and can
  // be matched exactly.
  Peer server(smtp_ehlo("PLAIN XOAUTH2") + "C: AUTH XOAUTH2 " + kXoauth2 + "\nR: 235 2.7.0 Accepted\n" +
              test::smtp_envelope({"bo@there.example"}) + test::smtp_text_and_quit());
  CommandRecord r = smtp(server.port(), kAuthXoauth2);
  EXPECT_EQ(smtp_send_message(r), 0) << log();
  expect_played(server);
  EXPECT_EQ(server.messages().size(), 1u);
  no_token_shown();
}

// auto: OAUTHBEARER before XOAUTH2 when the server offers both.
TEST_F(MailOauth, SmtpAutoPicksOauthbearer) {
  // The response contains the peer's port, which is unknown until the peer exists, so the script
  // takes any text with "*" and the decoded line is compared after the run. PLAIN is offered too
  // and must not be picked.
  Peer server(smtp_ehlo("XOAUTH2 OAUTHBEARER PLAIN") + "C: AUTH OAUTHBEARER *\nR: 235 2.7.0 Accepted\n" +
              test::smtp_envelope({"bo@there.example"}) + test::smtp_text_and_quit());
  CommandRecord r = smtp(server.port(), kAuthAuto);
  EXPECT_EQ(smtp_send_message(r), 0) << log();
  expect_played(server);
  EXPECT_EQ(decoded_after(server.received(), "AUTH OAUTHBEARER "), oauthbearer_text(server.port()));
}

// A refused token: the error challenge answered (XOAUTH2 an empty line,
// OAUTHBEARER %x01), the final refusal shown with the challenge's status.
TEST_F(MailOauth, SmtpErrorChallengeAnsweredAndItsStatusShown) {
  for (std::int32_t m : {kAuthXoauth2, kAuthOauthbearer}) {
    SCOPED_TRACE(m);
    const std::string name = m == kAuthXoauth2 ? "XOAUTH2" : "OAUTHBEARER";
    // The client's answer to the 334 is an empty line for XOAUTH2 and the base64 of one 0x01 byte
    // for OAUTHBEARER. Only after that answer does the server give its final 535.
    Peer server(smtp_ehlo(name) + "C: AUTH " + name + " *\nR: 334 " + kErrorChallenge + "\nC: " +
                (m == kAuthXoauth2 ? "" : "AQ==") + "\nR: 535 5.7.8 Username and Password not accepted\n" +
                test::kSmtpQuit);
    CommandRecord r = smtp(server.port(), m);
    EXPECT_EQ(smtp_send_message(r), 154);
    expect_played(server);
    // The text joins two replies: the 535 line comes last, while the 401 was carried by the
    // earlier 334 challenge and has to be kept until then.
    EXPECT_NE(log().find("SMTP AUTH refused: 535 5.7.8 Username and Password not accepted (token status 401)"),
              std::string::npos)
        << log();
    EXPECT_TRUE(server.messages().empty());
  }
  no_token_shown();
}

// The script goes from EHLO straight to quit: with a token mechanism asked for, the client must
// not fall back to the PLAIN or LOGIN on offer. The code is the same 154 as for a refused token.
TEST_F(MailOauth, SmtpMechanismNotOfferedIsTheAuthRefusal) {
  Peer server(smtp_ehlo("PLAIN LOGIN") + test::kSmtpQuit);
  CommandRecord r = smtp(server.port(), kAuthXoauth2);
  EXPECT_EQ(smtp_send_message(r), 154);
  expect_played(server);
  EXPECT_NE(log().find("SMTP AUTH refused: the server offers no mechanism for the token given (XOAUTH2)."),
            std::string::npos)
      << log();
}

TEST_F(MailOauth, SmtpTokenCommandThatFailsSendsNothing) {
  // Replaces the script from SetUp; the record names the same path, so the driver runs this one.
  dir.write("token.sh", "#!/bin/sh\nexit 3\n");
  Peer server(smtp_ehlo("XOAUTH2") + test::kSmtpQuit);
  CommandRecord r = smtp(server.port(), kAuthXoauth2);
  EXPECT_EQ(smtp_send_message(r), 154);
  expect_played(server);
  EXPECT_NE(log().find("SMTP AUTH: the token command exited with status 3"), std::string::npos) << log();
}

// POP3 (RFC 5034): the initial response on the AUTH line while the line
// stays within 255 octets, else after the server's "+".
TEST_F(MailOauth, Pop3AuthInBothForms) {
  {
    // This response is 40 base64 characters, so the AUTH line has 53 and goes out whole.
    Peer server("T: accept\nR: +OK hi\nC: AUTH XOAUTH2 " + kXoauth2 + "\nR: +OK welcome\nC: stat\nR: +OK 0 0\n");
    CommandRecord r = pop3(server.port(), kAuthXoauth2);
    EXPECT_EQ(run_driver(mail_waiting, r), 0) << log();
    expect_played(server);
  }
  // With 300 token characters the response is 322 bytes, or 432 in base64, which is past the limit
  // and forces the second form.
  const std::string long_token(300, 't');
  dir.write("token.sh", "#!/bin/sh\necho " + long_token + "\n");
  Peer server("T: accept\nR: +OK hi\nC: AUTH XOAUTH2\nR: + \nC: *\nR: +OK welcome\nC: stat\nR: +OK 0 0\n");
  CommandRecord r = pop3(server.port(), kAuthXoauth2);
  EXPECT_EQ(run_driver(mail_waiting, r), 0) << log();
  expect_played(server);
  // Stops the test before the index below could run past the end. Entry 0 is the bare AUTH line,
  // entry 1 the response sent after the "+".
  ASSERT_GE(server.received().size(), 2u);
  std::string sent;
  ASSERT_TRUE(base64_decode(server.received()[1], sent));
  EXPECT_EQ(sent, "user=jo\x01" "auth=Bearer " + long_token + "\x01\x01");
  // Searches for the long token itself, as no_token_shown looks only for tok-123.
  EXPECT_EQ(log().find(long_token), std::string::npos);
}

TEST_F(MailOauth, Pop3AutoFromCapaAndTheErrorChallenge) {
  // Automatic choice needs the server's SASL list, so CAPA comes before AUTH here, unlike in the
  // dialogues with a fixed mechanism. POP3 brings the challenge on a "+" line where SMTP uses 334.
  Peer server("T: accept\nR: +OK hi\nC: CAPA\nB: +OK\\r\\nUSER\\r\\nSASL PLAIN OAUTHBEARER\\r\\n.\\r\\n\n"
              "C: AUTH OAUTHBEARER *\nR: + " + kErrorChallenge + "\nC: AQ==\nR: -ERR [AUTH] token expired\n");
  CommandRecord r = pop3(server.port(), kAuthAuto);
  EXPECT_EQ(run_driver(mail_waiting, r), 181);
  expect_played(server);
  EXPECT_EQ(decoded_after(server.received(), "AUTH OAUTHBEARER "), oauthbearer_text(server.port()));
  EXPECT_NE(log().find("POP3 AUTH refused: -ERR [AUTH] token expired (token status 401)"), std::string::npos) << log();
  no_token_shown();
}

TEST_F(MailOauth, Pop3AuthNeverInClearText) {
  Peer server("R: +OK hi\nH: 2000\n");
  CommandRecord r = pop3(server.port(), kAuthXoauth2);
  // Must follow pop3(), which sets implicit TLS through with_token.
  r.tls_mode = kTlsNo;
  EXPECT_EQ(run_driver(mail_waiting, r), 181);
  server.finish();
  // The client may hang up at once or say quit first; any other line, AUTH above all, fails the
  // test.
  EXPECT_TRUE(server.received().empty() || server.received() == std::vector<std::string>{"quit"});
  EXPECT_NE(log().find("POP3 AUTH is never sent over an unencrypted connection"), std::string::npos) << log();
}

}  // namespace
}  // namespace brimlet
