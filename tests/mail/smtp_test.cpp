// SMTP dialogues against the scripted server, through the library.
#include <gtest/gtest.h>

#include "front/control_file.h"
#include "mail/mail_drivers.h"
#include "mail/smtp.h"
#include "mail_checks.h"
#include "mail_fakes.h"
#include "net/limits.h"

namespace brimlet {
namespace {

using test::FakeSmtp;
using test::ScratchDir;

// Runs smtp_send_message and email_send against a FakeSmtp on the loopback address and compares
// what the server received with the returned code and the message file. A test builds a record
// with record_for, sends it, stops the server and then reads its recorded commands and messages.
// The server's reply callback takes a command and gives a reply to send instead of the ordinary
// one, or an empty string to leave the ordinary one in place. Codes tell the failed step: 50
// connecting, 150 sender, 151 recipient, 152 DATA, 153 the message itself.
class Smtp : public ::testing::Test {
 protected:
  // Two tests shrink the time scale; resetting it here also covers a test that an ASSERT ended
  // early, so later tests get normal waits.
  void TearDown() override { set_time_scale(1.0); }

  // The record is complete and valid as it stands, so a test changes just the field it is about.
  // The message file lies in the scratch directory, where messages() looks for it.
  CommandRecord record_for(int port) {
    CommandRecord r{};
    r.host.set("127.0.0.1");
    r.port = port;
    r.op_email_send = 1;
    r.message_file.set(dir.file("messages.txt"));
    r.mail_from.set("Jo Sender <jo@here.example>");
    r.mail_to.set("bo@there.example");
    r.subject.set("Greetings");
    r.note_text.set("Hello there.");
    return r;
  }
  // A run that wrote no message file gives an empty string, so this can be streamed into any
  // failure text.
  std::string messages() { return dir.exists("messages.txt") ? dir.read("messages.txt") : ""; }

  ScratchDir dir;
};

TEST_F(Smtp, SendsOneMessageExactlyAlsoWithRepliesInPieces) {
  for (bool pieces : {false, true}) {
    FakeSmtp server(nullptr, {.greeting = "220 ready\r\n", .pieces = pieces});
    CommandRecord r = record_for(server.port());
    ASSERT_EQ(smtp_send_message(r), 0) << messages();
    server.stop();
    // The address goes out with its parts padded to three digits, and MAIL and RCPT carry the bare
    // address without the display name. The "." that ends the text is not among the recorded
    // commands.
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
  // Three kinds of line end are mixed here: CR LF, LF and an empty line, which must not become a
  // recipient.
  dir.write("rcpt.txt", a + "\r\n" + b + "\n\n" + c + "\n");
  FakeSmtp server;
  CommandRecord r = record_for(server.port());
  r.mail_to.set(dir.file("rcpt.txt"));
  ASSERT_EQ(smtp_send_message(r), 0) << messages();
  server.stop();
  auto cmds = server.commands();
  ASSERT_GE(cmds.size(), 5u);
  // Index 0 is HELO and 1 is MAIL, so recipients start at 2. Both address forms must be reduced:
  // the name before the angle brackets goes, and so does the comment in parentheses.
  EXPECT_EQ(cmds[2], "RCPT TO:<ann@one.example>");
  EXPECT_EQ(cmds[3], "RCPT TO:<bob@two.example>");
  EXPECT_EQ(cmds[4], "RCPT TO:<carol.long.name@three.example>");
  EXPECT_EQ(cmds[5], "DATA");
  std::string m = server.messages().at(0);
  // "To: " with the first two recipients and the comma takes 4 + 29 + 2 + 32 + 1 = 68 characters.
  // The third would bring the line to 98, so it moves to a continuation line of eight blanks.
  EXPECT_NE(m.find("\r\nTo: " + a + ", " + b + ",\r\n        " + c + "\r\nX-Mailer:"), std::string::npos) << m;
}

TEST_F(Smtp, TextLinesBeginningWithADotAreDoubled) {
  dir.write("body.txt", "first\n.\n.hidden\r\nlast\n");
  FakeSmtp server;
  CommandRecord r = record_for(server.port());
  // A value that names an existing file stands for that file's contents; other text is sent as it
  // is, as the second send shows.
  r.note_text.set(dir.file("body.txt"));
  ASSERT_EQ(smtp_send_message(r), 0) << messages();
  // Text given in place: its own lines, stuffed the same way.
  r.note_text.set("one\n.\ntwo");
  ASSERT_EQ(smtp_send_message(r), 0) << messages();
  server.stop();
  auto m = server.messages();
  ASSERT_EQ(m.size(), 2u);
  // The server keeps the text as it came over the wire, so the doubled dots are visible: "."
  // arrives as ".." and would otherwise have ended the message early.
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
      // nth counts from 1, so refusals = 2 turns away the first and second RCPT. The reply has two
      // lines, which must be read as one refusal.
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
  // The last case has no refusal, so the text must have survived from the earlier sends into the
  // same message file.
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
  // A hyphen after the code announces more lines and a blank marks the last. The 300 ms pause
  // gives a client that answers "220-first" time to be caught speaking early.
  FakeSmtp server(nullptr, {.greeting = "220-first\r\n220-second\r\n220 last\r\n", .greeting_pause_ms = 300});
  CommandRecord r = record_for(server.port());
  EXPECT_EQ(smtp_send_message(r), 0);
  server.stop();
  EXPECT_FALSE(server.spoke_early());
  EXPECT_EQ(server.commands().at(0), "HELO 127.000.000.001");
}

TEST_F(Smtp, LineBreaksInValuesAreRefusedBeforeConnecting) {
  // Lines end at LF, so the lone CR stays inside the second recipient. The valid first one must
  // not be sent to either.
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
  // One server stands through the four cases, so zero connections proves that no case got as far
  // as the network.
  EXPECT_EQ(server.connections(), 0);
  EXPECT_NE(messages().find("holds a line break"), std::string::npos);
}

TEST_F(Smtp, SilentServerCannotHangTheRun) {
  set_time_scale(0.002);  // 5 minutes become 0.6 s
  FakeSmtp server(nullptr, {.silent_after_mail = true});
  CommandRecord r = record_for(server.port());
  // Silence gives the same code as a refused MAIL, and "quit" is still sent afterwards.
  EXPECT_EQ(smtp_send_message(r), 150);
  server.stop();
  EXPECT_EQ(server.commands().back(), "quit");
  EXPECT_NE(messages().find("no reply from host to \"MAIL FROM\""), std::string::npos) << messages();
}

TEST_F(Smtp, NoServerGivesFifty) {
  set_time_scale(0.01);
  int port;
  {
    // The listener gets a free port and gives it up at the end of the block, so nothing listens
    // there when the send starts.
    test::Listener gone;
    port = gone.port();
  }
  CommandRecord r = record_for(port);
  EXPECT_EQ(smtp_send_message(r), 50);
  EXPECT_NE(messages().find("Could not connect to host [127.0.0.1]"), std::string::npos);
}

TEST_F(Smtp, ControlFileSendsOnePerRecordAndReturnsTheLast) {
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
  // Three lines count as records: Ann, the empty "to:" and the refused address. The line with a
  // subject alone and the comment are not counted. The prepass has to come before email_send,
  // which uses this total in its "[1 of 3]" texts.
  EXPECT_EQ(r.record_count, 3);
  // The result is that of the last record, 151, although the first was delivered.
  EXPECT_EQ(email_send(r), 151);
  server.stop();
  auto m = server.messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_NE(m[0].find("To: Ann <ann@x.example>\r\n"), std::string::npos) << m[0];
  // The subject on the record's own line wins over the one given at the top of the file.
  EXPECT_NE(m[0].find("Subject: Own subject\r\n"), std::string::npos) << m[0];
  std::string log = messages();
  EXPECT_NE(log.find("Sending Message [1 of 3]...Ann <ann@x.example>"), std::string::npos) << log;
  EXPECT_NE(log.find("Control file record [2] is not formatted correctly.\n---> to:\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Sending Message [3 of 3]...refused@x.example"), std::string::npos) << log;
  // The malformed second record is logged and skipped without a connection, so three records make
  // two.
  EXPECT_EQ(server.connections(), 2);
}

}  // namespace
}  // namespace brimlet
