// SMTP dialogues against the scripted server, through the library.
#include <gtest/gtest.h>

#include "core/control_file.h"
#include "harness/drivers.h"
#include "mail/mail_checks.h"
#include "mail/mail_fakes.h"
#include "net/limits.h"
#include "smtp/smtp.h"

namespace brimlet {
namespace {

using test::FakeSmtp;
using test::ScratchDir;

class Smtp : public ::testing::Test {
 protected:
  void TearDown() override { set_time_scale(1.0); }

  CommandRecord record_for(int port) {
    CommandRecord r = test::send_record(port, dir);
    r.mail_from.set("Jo Sender <jo@here.example>");
    return r;
  }
  std::string messages() {
    return dir.exists("messages.txt") ? test::without_time_stamps(dir.read("messages.txt")) : "";
  }

  ScratchDir dir;
};

TEST_F(Smtp, SendsOneMessageExactlyAlsoWithRepliesInPieces) {
  for (bool pieces : {false, true}) {
    FakeSmtp server(nullptr, {.greeting = "220 ready\r\n", .pieces = pieces});
    CommandRecord r = record_for(server.port());
    ASSERT_EQ(smtp_send_message(r), 0) << messages();
    server.stop();
    EXPECT_EQ(server.commands(),
              (std::vector<std::string>{"HELO 127.000.000.001", "MAIL FROM:<jo@here.example>",
                                        "RCPT TO:<bo@there.example>", "DATA", "quit"}));
    ASSERT_EQ(server.messages().size(), 1u);
    // The designed four lines, then Date and Message-ID.
    EXPECT_EQ(test::without_added_headers(server.messages()[0]),
              "From: Jo Sender <jo@here.example>\r\nTo: bo@there.example\r\n"
              "X-Mailer: Brimlet Version 1.0c\r\nSubject: Greetings\r\n\r\nHello there.\r\n");
    for (const auto& raw : server.raw_lines()) EXPECT_EQ(raw.substr(raw.size() - 2), "\r\n") << raw;
  }
}

TEST_F(Smtp, RecipientFileGivesOneRcptEachAndAFoldedToHeader) {
  std::string a = "Ann Example <ann@one.example>";     // 29
  std::string b = "bob@two.example (Bob the Second)";  // 32
  std::string c = "carol.long.name@three.example";
  dir.write("rcpt.txt", a + "\r\n" + b + "\n\n" + c + "\n");
  FakeSmtp server;
  CommandRecord r = record_for(server.port());
  r.mail_to.set(dir.file("rcpt.txt"));
  ASSERT_EQ(smtp_send_message(r), 0) << messages();
  server.stop();
  auto cmds = server.commands();
  ASSERT_GE(cmds.size(), 5u);
  EXPECT_EQ(cmds[2], "RCPT TO:<ann@one.example>");
  EXPECT_EQ(cmds[3], "RCPT TO:<bob@two.example>");
  EXPECT_EQ(cmds[4], "RCPT TO:<carol.long.name@three.example>");
  EXPECT_EQ(cmds[5], "DATA");
  std::string m = server.messages().at(0);
  EXPECT_NE(m.find("\r\nTo: " + a + ", " + b + ",\r\n        " + c + "\r\nX-Mailer:"), std::string::npos) << m;
}

TEST_F(Smtp, TextLinesBeginningWithADotAreDoubled) {
  dir.write("body.txt", "first\n.\n.hidden\r\nlast\n");
  FakeSmtp server;
  CommandRecord r = record_for(server.port());
  r.note_text.set(dir.file("body.txt"));
  ASSERT_EQ(smtp_send_message(r), 0) << messages();
  // Text given in place: its own lines, stuffed the same way.
  r.note_text.set("one\n.\ntwo");
  ASSERT_EQ(smtp_send_message(r), 0) << messages();
  server.stop();
  auto m = server.messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_NE(m[0].find("\r\n\r\nfirst\r\n..\r\n..hidden\r\nlast\r\n"), std::string::npos) << m[0];
  EXPECT_NE(m[1].find("\r\n\r\none\r\n..\r\ntwo\r\n"), std::string::npos) << m[1];
}

TEST_F(Smtp, TransientRefusalIsSentAgainAtMostThreeTimes) {
  struct Case {
    int refusals;
    int code;
    int rcpts;
  } cases[] = {{2, 0, 3}, {5, 151, 3}, {0, 0, 1}};
  for (auto& c : cases) {
    FakeSmtp server([&](const std::string& line, int nth) -> std::string {
      if (line.rfind("RCPT", 0) == 0 && nth <= c.refusals) return "450-greylisted\r\n450 try later\r\n";
      return "";
    });
    CommandRecord r = record_for(server.port());
    EXPECT_EQ(smtp_send_message(r), c.code) << messages();
    server.stop();
    int rcpts = 0;
    for (auto& cmd : server.commands()) rcpts += cmd.rfind("RCPT", 0) == 0;
    EXPECT_EQ(rcpts, c.rcpts);
    EXPECT_EQ(server.commands().back(), "quit");
  }
  EXPECT_NE(messages().find("SMTP error: 450-greylisted"), std::string::npos) << messages();
}

TEST_F(Smtp, RepliesAreJudgedByTheirFirstThreeCharacters) {
  struct Case {
    const char* command;
    const char* reply;
    int code;
  } cases[] = {
      {"MAIL", "550 mailbox over quota 2500\r\n", 150},
      {"RCPT", "553 no 250 for you\r\n", 151},
      {"DATA", "503 need 354 first\r\n", 152},
      {".", "452 storage full, 250 later\r\n", 153},
      {"MAIL", "250-fine\r\n250 really\r\n", 0},
  };
  for (auto& c : cases) {
    FakeSmtp server([&](const std::string& line, int) -> std::string {
      return line.rfind(c.command, 0) == 0 ? c.reply : "";
    });
    CommandRecord r = record_for(server.port());
    EXPECT_EQ(smtp_send_message(r), c.code) << c.reply;
    server.stop();
    auto cmds = server.commands();
    EXPECT_EQ(cmds.back(), "quit") << c.reply;
    // No header or text after a refusal, and "." is never sent twice.
    EXPECT_EQ(server.messages().size(), c.code == 0 || c.code == 153 ? 1u : 0u) << c.reply;
  }
}

TEST_F(Smtp, MultiLineGreetingIsReadToItsLastLine) {
  FakeSmtp server(nullptr, {.greeting = "220-first\r\n220-second\r\n220 last\r\n", .greeting_pause_ms = 300});
  CommandRecord r = record_for(server.port());
  EXPECT_EQ(smtp_send_message(r), 0);
  server.stop();
  EXPECT_FALSE(server.spoke_early());
  EXPECT_EQ(server.commands().at(0), "HELO 127.000.000.001");
}

TEST_F(Smtp, LineBreaksInValuesAreRefusedBeforeConnecting) {
  dir.write("rcpt.txt", "ok@one.example\nbad@x.example\rRCPT TO:<evil@x>\n");
  struct Case {
    const char* field;
    std::string value;
    int code;
  } cases[] = {
      {"from", "jo@here\r\nRCPT TO:<evil@x>", 150},
      {"to", "bo@there\nBcc: evil@x", 151},
      {"to", dir.file("rcpt.txt"), 151},
      {"subject", "Hi\r\nBcc: evil@x", 153},
  };
  FakeSmtp server;
  for (auto& c : cases) {
    CommandRecord r = record_for(server.port());
    std::string f = c.field;
    if (f == "from") r.mail_from.set(c.value);
    if (f == "to") r.mail_to.set(c.value);
    if (f == "subject") r.subject.set(c.value);
    EXPECT_EQ(smtp_send_message(r), c.code) << c.value;
  }
  server.stop();
  EXPECT_EQ(server.connections(), 0);
  EXPECT_NE(messages().find("holds a line break"), std::string::npos);
}

// What is not one mailbox, and control characters bound for a header, never
// reach the server: nothing connects.
TEST_F(Smtp, AddressesAndControlCharactersAreRefusedBeforeConnecting) {
  dir.write("nul.txt", std::string("ok@one.example\nbad\0@x.example\n", 31));
  dir.write("esc.txt", "ok@one.example\n\x1b]0;owned\x07 <a@x.example>\n");
  dir.write("param.txt", "ok@one.example\nd@e.f> NOTIFY=SUCCESS\n");
  dir.write("long.txt", "ok@one.example, x@" + std::string(253, 'd') + "\n");  // 255 octets
  struct Case {
    const char* field;
    std::string value;
    int code;
    std::string message;
  } cases[] = {
      {"to", "d@e.f> NOTIFY=SUCCESS ORCPT=rfc822;boss@corp", 151,
       "SMTP error: \"d@e.f> NOTIFY=SUCCESS ORCPT=rfc822;boss@corp\" holds no address; the message was not sent."},
      {"from", "a@b.c> RET=FULL ENVID=spoof", 150,
       "SMTP error: \"a@b.c> RET=FULL ENVID=spoof\" holds no address; the message was not sent."},
      {"from", "Jo <a@b.c, d@e.f>", 150, "\"Jo <a@b.c, d@e.f>\" holds no address"},
      {"to", "bo", 151, "SMTP error: \"bo\" holds no address; the message was not sent."},
      {"to", dir.file("long.txt"), 151, "SMTP error: \"x@ddd"},  // a message line holds 199 characters
      {"to", dir.file("param.txt"), 151, "\"d@e.f> NOTIFY=SUCCESS\" holds no address"},
      {"to", dir.file("nul.txt"), 151,
       "SMTP error: line 2 of the recipient file " + dir.file("nul.txt") +
           " holds a control character; the message was not sent."},
      {"to", dir.file("esc.txt"), 151, "line 2 of the recipient file"},
      {"subject", "Hi \x1b[2J there", 153,
       "SMTP error: the SUBJECT value holds a control character; the message was not sent."},
      {"to", "Bo\x0b <bo@x.example>", 151, "SMTP error: the TO value holds a control character"},
      {"from", "Jo\x1b <jo@x.example>", 150, "SMTP error: the FROM value holds a control character"},
  };
  FakeSmtp server;
  for (auto& c : cases) {
    SCOPED_TRACE(c.value);
    dir.write("messages.txt", "");
    CommandRecord r = record_for(server.port());
    std::string f = c.field;
    if (f == "from") r.mail_from.set(c.value);
    if (f == "to") r.mail_to.set(c.value);
    if (f == "subject") r.subject.set(c.value);
    EXPECT_EQ(smtp_send_message(r), c.code);
    EXPECT_NE(messages().find(c.message), std::string::npos) << messages();
  }
  server.stop();
  EXPECT_EQ(server.connections(), 0);
  // Tabs stay allowed, and a quoted local part and the display form go out
  // as one path each.
  FakeSmtp good;
  CommandRecord r = record_for(good.port());
  r.mail_to.set("\"jo doe\"@x.example, Bo\t<bo@x.example>");
  r.subject.set("Tab\there");
  ASSERT_EQ(smtp_send_message(r), 0) << messages();
  good.stop();
  EXPECT_EQ(good.commands(),
            (std::vector<std::string>{"HELO 127.000.000.001", "MAIL FROM:<jo@here.example>",
                                      "RCPT TO:<\"jo doe\"@x.example>", "RCPT TO:<bo@x.example>", "DATA", "quit"}));
}

TEST_F(Smtp, SilentServerCannotHangTheRun) {
  set_time_scale(0.002);  // 5 minutes become 0.6 s
  FakeSmtp server(nullptr, {.silent_after_mail = true});
  CommandRecord r = record_for(server.port());
  EXPECT_EQ(smtp_send_message(r), 150);
  server.stop();
  EXPECT_EQ(server.commands().back(), "quit");
  EXPECT_NE(messages().find("no reply from host to \"MAIL FROM\""), std::string::npos) << messages();
}

TEST_F(Smtp, NoServerGivesFifty) {
  set_time_scale(0.01);
  int port;
  {
    test::Listener gone;
    port = gone.port();
  }
  CommandRecord r = record_for(port);
  EXPECT_EQ(smtp_send_message(r), 50);
  EXPECT_NE(messages().find("Could not connect to host [127.0.0.1]"), std::string::npos);
}

TEST_F(Smtp, ControlFileSendsOnePerRecordAndReturnsTheFirstFailure) {
  FakeSmtp server([](const std::string& line, int) -> std::string {
    return line == "RCPT TO:<refused@x.example>" ? "550 no such user\r\n" : "";
  });
  dir.write("send.ctl",
            "subject(From the file)\n"
            "to: Ann <ann@x.example>\tsubject(Own subject)\n"
            "to:\n"
            "to: refused@x.example\n"
            "/* to: comment@x.example */\n");
  CommandRecord r = record_for(server.port());
  r.control_file.set(dir.file("send.ctl"));
  ASSERT_EQ(control_file_prepass(r), 0);
  EXPECT_EQ(r.record_count, 3);
  EXPECT_EQ(run_driver(email_send, r), 5);  // the first failure: record 2 is not formatted correctly
  server.stop();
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

TEST_F(Smtp, GreetingAndHelloAreJudged) {
  set_time_scale(0.002);  // the 5 minutes for a greeting become 0.6 s
  struct Case {
    const char* name;
    std::string greeting;
    FakeSmtp::Replier reply;
    int code;
    const char* message;
    std::vector<std::string> commands;
  } cases[] = {
      {"greeting 554", "554 no service here\r\n", nullptr, 50,
       "Unexpected SMTP error while connecting to server: 554 no service here", {"quit"}},
      {"greeting 421 of two lines", "421-busy\r\n421 try later\r\n", nullptr, 50,
       "Unexpected SMTP error while connecting to server: 421-busy", {"quit"}},
      {"no greeting", "", nullptr, 50, "Host did not respond after connecting to SMTP server.", {}},
      {"HELO refused", "220 ok\r\n",
       [](const std::string& line, int) -> std::string { return line.rfind("HELO", 0) == 0 ? "501 bad name\r\n" : ""; },
       155, "SMTP error: 501 bad name", {"HELO 127.000.000.001", "quit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtp server(c.reply, {.greeting = c.greeting});
    CommandRecord r = record_for(server.port());
    EXPECT_EQ(smtp_send_message(r), c.code);
    EXPECT_NE(messages().find(c.message), std::string::npos) << messages();
    server.stop();
    EXPECT_EQ(server.commands(), c.commands);
  }
}

TEST_F(Smtp, SeveralRecipientsInOneValueOrLine) {
  dir.write("rcpt.txt", "a@one.example, \"Smith, Jo\" <jo@two.example>\nCy <cy@three.example>\n");
  struct Case {
    std::string to;
    std::vector<std::string> rcpts;
    std::string to_header;
  } cases[] = {
      {"a@one.example, \"Smith, Jo\" <jo@two.example>,Bo <bo@x.example> (Bo)",
       {"RCPT TO:<a@one.example>", "RCPT TO:<jo@two.example>", "RCPT TO:<bo@x.example>"},
       "To: a@one.example, \"Smith, Jo\" <jo@two.example>,Bo <bo@x.example> (Bo)\r\n"},
      {dir.file("rcpt.txt"),
       {"RCPT TO:<a@one.example>", "RCPT TO:<jo@two.example>", "RCPT TO:<cy@three.example>"},
       "To: a@one.example, \"Smith, Jo\" <jo@two.example>, Cy <cy@three.example>\r\n"},
  };
  for (const auto& c : cases) {
    FakeSmtp server;
    CommandRecord r = record_for(server.port());
    r.mail_to.set(c.to);
    ASSERT_EQ(smtp_send_message(r), 0) << messages();
    server.stop();
    std::vector<std::string> rcpts;
    for (const auto& cmd : server.commands())
      if (cmd.rfind("RCPT", 0) == 0) rcpts.push_back(cmd);
    EXPECT_EQ(rcpts, c.rcpts);
    EXPECT_NE(server.messages().at(0).find("\r\n" + c.to_header), std::string::npos) << server.messages()[0];
  }
  // A piece that names no address is refused before anything is sent.
  FakeSmtp server;
  CommandRecord r = record_for(server.port());
  r.mail_to.set("a@one.example, Nobody <>");
  EXPECT_EQ(smtp_send_message(r), 151);
  server.stop();
  EXPECT_EQ(server.connections(), 0);
  EXPECT_NE(messages().find("\"Nobody <>\" holds no address"), std::string::npos) << messages();
}

TEST_F(Smtp, BareCrAndLfInTheTextBecomeCrLfOnTheWire) {
  // The shape of SMTP smuggling: a "." line ended by a bare CR or LF.
  dir.write("body.txt", "line1\r.\r\nSMUGGLED\n.\nmore\rlast");
  for (bool from_file : {false, true}) {
    FakeSmtp server;
    CommandRecord r = record_for(server.port());
    r.note_text.set(from_file ? dir.file("body.txt") : "line1\r.\r\nSMUGGLED\n.\nmore\rlast");
    ASSERT_EQ(smtp_send_message(r), 0) << messages();
    server.stop();
    ASSERT_EQ(server.messages().size(), 1u);
    const std::string m = server.messages()[0];
    EXPECT_EQ(m.substr(m.find("\r\n\r\n") + 4), "line1\r\n..\r\nSMUGGLED\r\n..\r\nmore\r\nlast\r\n");
    for (const auto& raw : server.raw_lines()) {
      EXPECT_EQ(raw.substr(raw.size() - 2), "\r\n") << raw;
      EXPECT_EQ(raw.find('\r'), raw.size() - 2) << "a CR inside a line: " << raw;
    }
  }
}

TEST_F(Smtp, NoteFileIsTheTextOrAFailure) {
  dir.write("body.txt", "from the file\n");
  FakeSmtp server;
  CommandRecord r = record_for(server.port());
  r.note_file.set(dir.file("body.txt"));
  ASSERT_EQ(smtp_send_message(r), 0) << messages();
  r.note_file.set(dir.file("bodyy.txt"));
  EXPECT_EQ(smtp_send_message(r), 77);
  EXPECT_NE(messages().find("Error opening local file (" + dir.file("bodyy.txt") + ")."), std::string::npos);
  // NOTETEXT keeps its rule: a name that opens no file is the text itself.
  r.note_file.clear();
  r.note_text.set("bodyy.txt");
  ASSERT_EQ(smtp_send_message(r), 0);
  server.stop();
  ASSERT_EQ(server.connections(), 2);
  EXPECT_NE(server.messages()[0].find("\r\n\r\nfrom the file\r\n"), std::string::npos);
  EXPECT_NE(server.messages()[1].find("\r\n\r\nbodyy.txt\r\n"), std::string::npos);
}

TEST_F(Smtp, EightBitAndLongLinesAreDeclared) {
  struct Case {
    const char* name;
    std::string subject, text;
    std::vector<std::string> headers;
  } cases[] = {
      {"8-bit text", "Plain", "Gr\xc3\xbc\xc3\x9f" "e\n",
       {"MIME-Version: 1.0\r\n", "Content-Type: text/plain; charset=utf-8\r\n", "Content-Transfer-Encoding: 8bit\r\n"}},
      {"8-bit subject", "Gr\xc3\xbc\xc3\x9f" "e", "plain\n",
       {"Subject: =?utf-8?", "Content-Transfer-Encoding: 8bit\r\n"}},
      {"long line", "Plain", std::string(5000, 'x') + "\n", {"Content-Transfer-Encoding: quoted-printable\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("text.txt", c.text);
    FakeSmtp server;
    CommandRecord r = record_for(server.port());
    r.subject.set(c.subject);
    r.note_file.set(dir.file("text.txt"));
    ASSERT_EQ(smtp_send_message(r), 0) << messages();
    server.stop();
    const std::string m = server.messages().at(0);
    for (const auto& h : c.headers) EXPECT_NE(m.find(h), std::string::npos) << h << " in\n" << m;
    for (const auto& raw : server.raw_lines()) EXPECT_LE(raw.size(), 1000u);
  }
}

}  // namespace
}  // namespace brimlet

namespace brimlet {
namespace {

// Over IPv6 the HELO name is the address literal of RFC 5321.
TEST(SmtpIpv6, HeloNamesTheIpv6Literal) {
  if (!test::ipv6_loopback_available()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  test::ScratchDir dir;
  FakeSmtp::Options options;
  options.ipv6 = true;
  FakeSmtp server(nullptr, options);
  CommandRecord r = test::send_record(server.port(), dir);
  r.host.set("::1");
  r.subject.set("Six");
  r.note_text.set("over IPv6");
  ASSERT_EQ(smtp_send_message(r), 0) << (dir.exists("messages.txt") ? dir.read("messages.txt") : "");
  server.stop();
  ASSERT_FALSE(server.commands().empty());
  EXPECT_EQ(server.commands().front(), "HELO [IPv6:::1]");
}

}  // namespace
}  // namespace brimlet
