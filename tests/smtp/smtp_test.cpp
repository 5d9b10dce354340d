// SMTP dialogues against the scripted peer, through the library: each case
// a script, the client's result, the messages it must show, and what went on
// the wire.
#include <gtest/gtest.h>

#include "core/control_file.h"
#include "harness/drivers.h"
#include "mail/mail_checks.h"
#include "mail/mail_script.h"
#include "net/limits.h"
#include "smtp/smtp.h"

namespace brimlet {
namespace {

using test::kSmtpQuit;
using test::Peer;
using test::ScratchDir;
using test::ScriptCase;
using test::smtp_accepted;
using test::smtp_envelope;
using test::smtp_hello;
using test::smtp_text_and_quit;

CommandRecord record_for(int port, const ScratchDir& dir) {
  CommandRecord r = test::send_record(port, dir);
  r.mail_from.set("Jo Sender <jo@here.example>");
  return r;
}

class SmtpCase : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(SmtpCase, PlaysScript) { test::play_mail_case(GetParam(), record_for); }

int send(CommandRecord& r) { return smtp_send_message(r); }

// Sets one field of the record.
auto with_from(std::string v) {
  return [=](CommandRecord& r, const ScratchDir&) { r.mail_from.set(v); };
}
auto with_to(std::string v) {
  return [=](CommandRecord& r, const ScratchDir&) { r.mail_to.set(v); };
}
auto with_subject(std::string v) {
  return [=](CommandRecord& r, const ScratchDir&) { r.subject.set(v); };
}
// A file in the case's directory as the recipients, the text or the note file.
auto to_file(std::string content) {
  return [=](CommandRecord& r, const ScratchDir& d) {
    d.write("rcpt.txt", content);
    r.mail_to.set(d.file("rcpt.txt"));
  };
}
auto text_file(std::string content) {
  return [=](CommandRecord& r, const ScratchDir& d) {
    d.write("body.txt", content);
    r.note_text.set(d.file("body.txt"));
  };
}

// The one message sent: `check` on its text.
auto sent_message(std::function<void(const std::string&)> check) {
  return [=](const ScratchDir&, Peer& p) {
    ASSERT_EQ(p.messages().size(), 1u);
    check(p.messages()[0]);
  };
}

void every_line_ends_crlf(Peer& p) {
  for (const auto& raw : p.raw()) EXPECT_EQ(raw.substr(raw.size() - 2), "\r\n") << raw;
}

auto is_sent_as_written = [](const ScratchDir&, Peer& p) {
  EXPECT_EQ(p.received(), (std::vector<std::string>{"HELO 127.000.000.001", "MAIL FROM:<jo@here.example>",
                                                    "RCPT TO:<bo@there.example>", "DATA", "quit"}));
  ASSERT_EQ(p.messages().size(), 1u);
  // The designed four lines, then Date and Message-ID.
  EXPECT_EQ(test::without_added_headers(p.messages()[0]),
            "From: Jo Sender <jo@here.example>\r\nTo: bo@there.example\r\n"
            "X-Mailer: Brimlet Version 1.0c\r\nSubject: Greetings\r\n\r\nHello there.\r\n");
  every_line_ends_crlf(p);
};

const std::string kRcptFile = "Ann Example <ann@one.example>\r\nbob@two.example (Bob the Second)\n\n"
                              "carol.long.name@three.example\n";

const std::vector<ScriptCase> kSendCases = {
    {"OneMessageExactly", send, smtp_accepted(), 0, {}, nullptr, is_sent_as_written},
    {"OneMessageExactlyWithRepliesInPieces", send, smtp_accepted({"bo@there.example"}, true), 0, {}, nullptr,
     is_sent_as_written},
    {"RecipientFileGivesOneRcptEachAndAFoldedToHeader", send,
     smtp_hello() + smtp_envelope({"ann@one.example", "bob@two.example", "carol.long.name@three.example"}) +
         smtp_text_and_quit(),
     0, {}, to_file(kRcptFile), sent_message([](const std::string& m) {
       EXPECT_NE(m.find("\r\nTo: Ann Example <ann@one.example>, bob@two.example (Bob the Second),\r\n        "
                        "carol.long.name@three.example\r\nX-Mailer:"),
                 std::string::npos)
           << m;
     })},
    {"DotLinesOfAFileAreDoubled", send, smtp_accepted(), 0, {}, text_file("first\n.\n.hidden\r\nlast\n"),
     sent_message([](const std::string& m) {
       EXPECT_NE(m.find("\r\n\r\nfirst\r\n..\r\n..hidden\r\nlast\r\n"), std::string::npos) << m;
     })},
    // Text given in place: its own lines, stuffed the same way.
    {"DotLinesInPlaceAreDoubled", send, smtp_accepted(), 0, {},
     [](CommandRecord& r, const ScratchDir&) { r.note_text.set("one\n.\ntwo"); },
     sent_message([](const std::string& m) { EXPECT_NE(m.find("\r\n\r\none\r\n..\r\ntwo\r\n"), std::string::npos) << m; })},
    {"MultiLineGreetingIsReadToItsLastLine", send,
     // A client that spoke before the last line would be heard in the pause.
     "R: 220-first\nR: 220-second\nI: 300\n" + smtp_hello("220 last") + smtp_envelope({"bo@there.example"}) +
         smtp_text_and_quit(),
     0, {}, nullptr, nullptr},
    // Tabs stay allowed, and a quoted local part and the display form go out
    // as one path each.
    {"QuotedLocalPartAndTabs", send,
     smtp_hello() + smtp_envelope({"\"jo doe\"@x.example", "bo@x.example"}) + smtp_text_and_quit(), 0, {},
     [](CommandRecord& r, const ScratchDir&) {
       r.mail_to.set("\"jo doe\"@x.example, Bo\t<bo@x.example>");
       r.subject.set("Tab\there");
     },
     nullptr},
    {"SeveralRecipientsInOneValue", send,
     smtp_hello() + smtp_envelope({"a@one.example", "jo@two.example", "bo@x.example"}) + smtp_text_and_quit(), 0, {},
     with_to("a@one.example, \"Smith, Jo\" <jo@two.example>,Bo <bo@x.example> (Bo)"),
     sent_message([](const std::string& m) {
       EXPECT_NE(m.find("\r\nTo: a@one.example, \"Smith, Jo\" <jo@two.example>,Bo <bo@x.example> (Bo)\r\n"),
                 std::string::npos)
           << m;
     })},
    {"SeveralRecipientsInOneLine", send,
     smtp_hello() + smtp_envelope({"a@one.example", "jo@two.example", "cy@three.example"}) + smtp_text_and_quit(), 0,
     {}, to_file("a@one.example, \"Smith, Jo\" <jo@two.example>\nCy <cy@three.example>\n"),
     sent_message([](const std::string& m) {
       EXPECT_NE(m.find("\r\nTo: a@one.example, \"Smith, Jo\" <jo@two.example>, Cy <cy@three.example>\r\n"),
                 std::string::npos)
           << m;
     })},
    {"NoteFileIsTheText", send, smtp_accepted(), 0, {},
     [](CommandRecord& r, const ScratchDir& d) {
       d.write("body.txt", "from the file\n");
       r.note_file.set(d.file("body.txt"));
     },
     sent_message([](const std::string& m) { EXPECT_NE(m.find("\r\n\r\nfrom the file\r\n"), std::string::npos); })},
    {"MissingNoteFileFails", send, "N: 10000", 77, {"Error opening local file ("},
     [](CommandRecord& r, const ScratchDir& d) { r.note_file.set(d.file("bodyy.txt")); },
     [](const ScratchDir& d, Peer&) {
       EXPECT_NE(test::without_time_stamps(d.read("messages.txt")).find("Error opening local file (" +
                                                                        d.file("bodyy.txt") + ")."),
                 std::string::npos);
     }},
    // NOTETEXT keeps its rule: a name that opens no file is the text itself.
    {"NoteTextThatNamesNoFileIsTheText", send, smtp_accepted(), 0, {},
     [](CommandRecord& r, const ScratchDir&) { r.note_text.set("bodyy.txt"); },
     sent_message([](const std::string& m) { EXPECT_NE(m.find("\r\n\r\nbodyy.txt\r\n"), std::string::npos); })},
};

// The shape of SMTP smuggling: a "." line ended by a bare CR or LF.
const std::string kSmuggling = "line1\r.\r\nSMUGGLED\n.\nmore\rlast";

auto no_bare_line_ends = [](const ScratchDir&, Peer& p) {
  ASSERT_EQ(p.messages().size(), 1u);
  const std::string m = p.messages()[0];
  EXPECT_EQ(m.substr(m.find("\r\n\r\n") + 4), "line1\r\n..\r\nSMUGGLED\r\n..\r\nmore\r\nlast\r\n");
  for (const auto& raw : p.raw()) {
    EXPECT_EQ(raw.substr(raw.size() - 2), "\r\n") << raw;
    EXPECT_EQ(raw.find('\r'), raw.size() - 2) << "a CR inside a line: " << raw;
  }
};

// 8-bit text and subjects, and lines too long for SMTP, are declared; no
// line on the wire is longer than 1000.
auto declared(std::vector<std::string> headers) {
  return [=](const ScratchDir&, Peer& p) {
    ASSERT_EQ(p.messages().size(), 1u);
    const std::string m = p.messages()[0];
    for (const auto& h : headers) EXPECT_NE(m.find(h), std::string::npos) << h << " in\n" << m;
    for (const auto& raw : p.raw()) EXPECT_LE(raw.size(), 1000u);
  };
}
auto plain_subject_and_text_file(std::string subject, std::string text) {
  return [=](CommandRecord& r, const ScratchDir& d) {
    d.write("text.txt", text);
    r.subject.set(subject);
    r.note_file.set(d.file("text.txt"));
  };
}

const std::vector<ScriptCase> kTextCases = {
    {"BareCrAndLfInPlaceBecomeCrLf", send, smtp_accepted(), 0, {},
     [](CommandRecord& r, const ScratchDir&) { r.note_text.set(kSmuggling); }, no_bare_line_ends},
    {"BareCrAndLfOfAFileBecomeCrLf", send, smtp_accepted(), 0, {}, text_file(kSmuggling), no_bare_line_ends},
    {"EightBitText", send, smtp_accepted(), 0, {}, plain_subject_and_text_file("Plain", "Gr\xc3\xbc\xc3\x9f" "e\n"),
     declared({"MIME-Version: 1.0\r\n", "Content-Type: text/plain; charset=utf-8\r\n",
               "Content-Transfer-Encoding: 8bit\r\n"})},
    {"EightBitSubject", send, smtp_accepted(), 0, {}, plain_subject_and_text_file("Gr\xc3\xbc\xc3\x9f" "e", "plain\n"),
     declared({"Subject: =?utf-8?", "Content-Transfer-Encoding: 8bit\r\n"})},
    {"LongLine", send, smtp_accepted(), 0, {}, plain_subject_and_text_file("Plain", std::string(5000, 'x') + "\n"),
     declared({"Content-Transfer-Encoding: quoted-printable\r\n"})},
};

// A transient refusal is sent again, three times in all.
std::string rcpt_refused(int times) {
  std::string s = smtp_hello() + "C: MAIL FROM:<jo@here.example>\nR: 250 OK\n";
  for (int i = 0; i < std::min(times, 3); ++i) s += "C: RCPT TO:<bo@there.example>\nB: 450-greylisted\\r\\n450 try later\\r\\n\n";
  if (times >= 3) return s + kSmtpQuit;
  return s + "C: RCPT TO:<bo@there.example>\nR: 250 OK\n" + smtp_text_and_quit();
}

// Replies are judged by their first three characters; after a refusal no
// header or text goes out, and "." never twice.
const std::string kUpToData = smtp_hello() + smtp_envelope({"bo@there.example"});

auto messages_sent(std::size_t count) {
  return [=](const ScratchDir&, Peer& p) { EXPECT_EQ(p.messages().size(), count); };
}

const std::vector<ScriptCase> kRefusalCases = {
    {"TransientRefusalTwiceThenTaken", send, rcpt_refused(2), 0, {}, nullptr, messages_sent(1)},
    {"TransientRefusalFiveTimes", send, rcpt_refused(5), 151, {"SMTP error: 450-greylisted"}, nullptr,
     messages_sent(0)},
    {"NoRefusal", send, rcpt_refused(0), 0, {}, nullptr, messages_sent(1)},
    {"MailRefusedDespiteA250InTheText", send,
     smtp_hello() + "C: MAIL FROM:<jo@here.example>\nR: 550 mailbox over quota 2500\n" + kSmtpQuit, 150, {}, nullptr,
     messages_sent(0)},
    {"RcptRefusedDespiteA250InTheText", send,
     smtp_hello() + "C: MAIL FROM:<jo@here.example>\nR: 250 OK\nC: RCPT TO:<bo@there.example>\nR: 553 no 250 for you\n" +
         kSmtpQuit,
     151, {}, nullptr, messages_sent(0)},
    {"DataRefusedDespiteA354InTheText", send, kUpToData + "C: DATA\nR: 503 need 354 first\n" + kSmtpQuit, 152, {},
     nullptr, messages_sent(0)},
    {"TextRefusedDespiteA250InTheText", send,
     kUpToData + "C: DATA\nR: 354 go ahead\nM:\nR: 452 storage full, 250 later\n" + kSmtpQuit, 153, {}, nullptr,
     messages_sent(1)},
    {"MultiLineAcceptance", send,
     smtp_hello() + "C: MAIL FROM:<jo@here.example>\nB: 250-fine\\r\\n250 really\\r\\n\nC: RCPT TO:<bo@there.example>\n"
                    "R: 250 OK\n" + smtp_text_and_quit(),
     0, {}, nullptr, messages_sent(1)},
    {"GreetingRefused", send, "R: 554 no service here\n" + kSmtpQuit, 50,
     {"Unexpected SMTP error while connecting to server: 554 no service here"}, nullptr, nullptr, 0.002},
    {"GreetingOfTwoLinesRefused", send, "B: 421-busy\\r\\n421 try later\\r\\n\n" + kSmtpQuit, 50,
     {"Unexpected SMTP error while connecting to server: 421-busy"}, nullptr, nullptr, 0.002},
    // No greeting within its limit (5 minutes, scaled to 0.6 s): nothing is
    // sent, not even a goodbye.
    {"NoGreeting", send, "W: 10000\n", 50, {"Host did not respond after connecting to SMTP server."}, nullptr,
     nullptr, 0.002},
    {"HeloRefused", send, "R: 220 ok\nC: HELO 127.000.000.001\nR: 501 bad name\n" + kSmtpQuit, 155,
     {"SMTP error: 501 bad name"}, nullptr, nullptr, 0.002},
    // A server that never answers MAIL FROM cannot hang the run.
    {"SilentServerCannotHangTheRun", send,
     smtp_hello() + "C: MAIL FROM:<jo@here.example>\n" + kSmtpQuit, 150,
     {"no reply from host to \"MAIL FROM\""}, nullptr, nullptr, 0.002},
};

// Values that would change the dialogue, what is not one mailbox, and
// control characters bound for a header, never reach the server: nothing
// connects.
const std::string kNothing = "N: 10000";

const std::vector<ScriptCase> kRefusedBeforeConnectingCases = {
    {"LineBreakInFrom", send, kNothing, 150, {"holds a line break"}, with_from("jo@here\r\nRCPT TO:<evil@x>"), nullptr},
    {"LineBreakInTo", send, kNothing, 151, {}, with_to("bo@there\nBcc: evil@x"), nullptr},
    {"BareCrInARecipientFile", send, kNothing, 151, {}, to_file("ok@one.example\nbad@x.example\rRCPT TO:<evil@x>\n"),
     nullptr},
    {"LineBreakInSubject", send, kNothing, 153, {}, with_subject("Hi\r\nBcc: evil@x"), nullptr},
    {"EsmtpParametersInTo", send, kNothing, 151,
     {"SMTP error: \"d@e.f> NOTIFY=SUCCESS ORCPT=rfc822;boss@corp\" holds no address; the message was not sent."},
     with_to("d@e.f> NOTIFY=SUCCESS ORCPT=rfc822;boss@corp"), nullptr},
    {"EsmtpParametersInFrom", send, kNothing, 150,
     {"SMTP error: \"a@b.c> RET=FULL ENVID=spoof\" holds no address; the message was not sent."},
     with_from("a@b.c> RET=FULL ENVID=spoof"), nullptr},
    {"TwoAddressesInFrom", send, kNothing, 150, {"\"Jo <a@b.c, d@e.f>\" holds no address"},
     with_from("Jo <a@b.c, d@e.f>"), nullptr},
    {"NoAddress", send, kNothing, 151, {"SMTP error: \"bo\" holds no address; the message was not sent."},
     with_to("bo"), nullptr},
    // A message line holds 199 characters.
    {"AddressOf255Octets", send, kNothing, 151, {"SMTP error: \"x@ddd"},
     to_file("ok@one.example, x@" + std::string(253, 'd') + "\n"), nullptr},
    {"EsmtpParametersInARecipientFile", send, kNothing, 151, {"\"d@e.f> NOTIFY=SUCCESS\" holds no address"},
     to_file("ok@one.example\nd@e.f> NOTIFY=SUCCESS\n"), nullptr},
    {"NulInARecipientFile", send, kNothing, 151, {},
     to_file(std::string("ok@one.example\nbad\0@x.example\n", 31)), [](const ScratchDir& d, Peer&) {
       const std::string log = test::without_time_stamps(d.read("messages.txt"));
       EXPECT_NE(log.find("SMTP error: line 2 of the recipient file " + d.file("rcpt.txt") +
                          " holds a control character; the message was not sent."),
                 std::string::npos)
           << log;
     }},
    {"EscapeInARecipientFile", send, kNothing, 151, {"line 2 of the recipient file"},
     to_file("ok@one.example\n\x1b]0;owned\x07 <a@x.example>\n"), nullptr},
    {"EscapeInSubject", send, kNothing, 153,
     {"SMTP error: the SUBJECT value holds a control character; the message was not sent."},
     with_subject("Hi \x1b[2J there"), nullptr},
    {"VerticalTabInTo", send, kNothing, 151, {"SMTP error: the TO value holds a control character"},
     with_to("Bo\x0b <bo@x.example>"), nullptr},
    {"EscapeInFrom", send, kNothing, 150, {"SMTP error: the FROM value holds a control character"},
     with_from("Jo\x1b <jo@x.example>"), nullptr},
    // A piece that names no address is refused before anything is sent.
    {"EmptyAddressAmongOthers", send, kNothing, 151, {"\"Nobody <>\" holds no address"},
     with_to("a@one.example, Nobody <>"), nullptr},
};

INSTANTIATE_TEST_SUITE_P(Send, SmtpCase, ::testing::ValuesIn(kSendCases), test::script_case_name);
INSTANTIATE_TEST_SUITE_P(Text, SmtpCase, ::testing::ValuesIn(kTextCases), test::script_case_name);
INSTANTIATE_TEST_SUITE_P(Refusals, SmtpCase, ::testing::ValuesIn(kRefusalCases), test::script_case_name);
INSTANTIATE_TEST_SUITE_P(RefusedBeforeConnecting, SmtpCase, ::testing::ValuesIn(kRefusedBeforeConnectingCases),
                         test::script_case_name);

class Smtp : public ::testing::Test {
 protected:
  void TearDown() override { set_time_scale(1.0); }
  std::string messages() {
    return dir.exists("messages.txt") ? test::without_time_stamps(dir.read("messages.txt")) : "";
  }
  ScratchDir dir;
};

TEST_F(Smtp, NoServerGivesFifty) {
  set_time_scale(0.01);
  int port = test::refused_port();
  CommandRecord r = record_for(port, dir);
  EXPECT_EQ(smtp_send_message(r), 50);
  EXPECT_NE(messages().find("Could not connect to host [127.0.0.1]"), std::string::npos);
}

TEST_F(Smtp, ControlFileSendsOnePerRecordAndReturnsTheFirstFailure) {
  // Record 2 is not formatted correctly and connects nowhere.
  Peer server(smtp_hello() + smtp_envelope({"ann@x.example"}) + smtp_text_and_quit() + "A: accept\n" + smtp_hello() +
              "C: MAIL FROM:<jo@here.example>\nR: 250 OK\nC: RCPT TO:<refused@x.example>\nR: 550 no such user\n" +
              kSmtpQuit);
  dir.write("send.ctl",
            "subject(From the file)\n"
            "to: Ann <ann@x.example>\tsubject(Own subject)\n"
            "to:\n"
            "to: refused@x.example\n"
            "/* to: comment@x.example */\n");
  CommandRecord r = record_for(server.port(), dir);
  r.control_file.set(dir.file("send.ctl"));
  ASSERT_EQ(control_file_prepass(r), 0);
  EXPECT_EQ(r.record_count, 3);
  EXPECT_EQ(run_driver(email_send, r), 5);  // the first failure: record 2 is not formatted correctly
  test::expect_played(server);
  auto m = server.messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_NE(m[0].find("To: Ann <ann@x.example>\r\n"), std::string::npos) << m[0];
  EXPECT_NE(m[0].find("Subject: Own subject\r\n"), std::string::npos) << m[0];
  std::string log = messages();
  EXPECT_NE(log.find("Sending Message [1 of 3]...Ann <ann@x.example>"), std::string::npos) << log;
  EXPECT_NE(log.find("Control file record [2] is not formatted correctly.\n---> to:\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Sending Message [3 of 3]...refused@x.example"), std::string::npos) << log;
  EXPECT_EQ(server.connections(), 2);
}

// Over IPv6 the HELO name is the address literal of RFC 5321.
TEST(SmtpIpv6, HeloNamesTheIpv6Literal) {
  if (!test::ipv6_loopback_available()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  test::ScratchDir dir;
  Peer server("R: 220 fake ready\nC: HELO [IPv6:::1]\nR: 250 OK\n" + smtp_envelope({"bo@there.example"}) +
                  smtp_text_and_quit(),
              {.ipv6 = true});
  CommandRecord r = test::send_record(server.port(), dir);
  r.host.set("::1");
  r.subject.set("Six");
  r.note_text.set("over IPv6");
  ASSERT_EQ(smtp_send_message(r), 0) << (dir.exists("messages.txt") ? dir.read("messages.txt") : "");
  test::expect_played(server);
  ASSERT_FALSE(server.received().empty());
  EXPECT_EQ(server.received().front(), "HELO [IPv6:::1]");
}

}  // namespace
}  // namespace brimlet
