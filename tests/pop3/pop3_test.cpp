// POP3 mailbox commands and retrieval against the scripted server, through
// the library.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "harness/drivers.h"
#include "mail/mail_fakes.h"
#include "net/limits.h"
#include "pop3/pop3.h"
#include "pop3/pop3_drivers.h"

namespace brimlet {
namespace {

using test::FakePop3;
using test::ScratchDir;

using test::opts;

std::string message(int n, const std::string& body) {
  return "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) +
         "@x.example>\r\nTo: me@y.example\r\nSubject: Number " + std::to_string(n) +
         "\r\nX-Junk: dropped\r\n\r\n" + body;
}

std::vector<std::string> three_messages() {
  return {message(1, "first body\r\n"), message(2, "From here on it is\r\n.a dot line\r\n..two dots\r\n"),
          message(3, std::string(300000, 'y') + "\r\nend\r\n")};
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class Pop3 : public ::testing::Test {
 protected:
  void TearDown() override { set_time_scale(1.0); }
  CommandRecord record_for(int port) { return test::retrieve_record(port, dir); }
  std::string log() { return dir.exists("messages.txt") ? dir.read("messages.txt") : ""; }
  std::string mail() { return dir.exists("mail.txt") ? dir.read("mail.txt") : ""; }
  ScratchDir dir;
};

TEST_F(Pop3, ThreeMessagesWithTheDefaultSeparator) {
  for (bool pieces : {false, true}) {
    SCOPED_TRACE(pieces ? "pieces" : "whole");
    auto msgs = three_messages();
    if (pieces) msgs[2] = message(3, std::string(3000, 'y') + "\r\nend\r\n");
    FakePop3 server(msgs, opts([&](auto& o) { o.pieces = pieces; }));
    CommandRecord r = record_for(server.port());
    r.replace = 1;
    EXPECT_EQ(run_driver(email_retrieve, r), -3) << log();
    server.stop();
    std::string expect;
    for (int i = 0; i < 3; ++i) expect += msgs[static_cast<std::size_t>(i)];
    std::string got = mail();
    // Each banner line, then the message as it was sent.
    for (int n = 1; n <= 3; ++n) {
      std::size_t at = got.find(" Message [" + std::to_string(n) + " of 3] =-=-=-=-=-=-\r\n");
      ASSERT_NE(at, std::string::npos) << n;
      std::size_t line_start = got.rfind("-=-=-=-=-=-= ", at);
      ASSERT_NE(line_start, std::string::npos);
      EXPECT_EQ(at - line_start, 13u + 9 + 1 + 8);  // "DD-Mon-YY HH:MM:SS"
      std::size_t text = got.find("\r\n", at) + 2;
      EXPECT_EQ(got.compare(text, msgs[static_cast<std::size_t>(n - 1)].size(), msgs[static_cast<std::size_t>(n - 1)]), 0);
    }
    EXPECT_EQ(count_of(got, "-=-=-=-=-=-= "), 3u);
    EXPECT_NE(got.find("\r\n.a dot line\r\n..two dots\r\n"), std::string::npos);
    EXPECT_EQ(server.mailbox().size(), 3u);
    // CAPA asks whether requests may go ahead of their responses; this
    // server says nothing of it, so each waits for the one before.
    EXPECT_EQ(server.commands(), (std::vector<std::string>{"user me", "pass secret", "stat", "CAPA", "RETR 1",
                                                           "RETR 2", "RETR 3", "quit"}));
  }
}

TEST_F(Pop3, ChosenMessageIsDeletedOnlyAfterItIsStored) {
  FakePop3 server(three_messages());
  CommandRecord r = record_for(server.port());
  r.message_numbers.set("2");
  r.delete_after = 1;
  EXPECT_EQ(run_driver(email_retrieve, r), -1) << log();
  server.stop();
  EXPECT_EQ(server.commands(),
            (std::vector<std::string>{"user me", "pass secret", "stat", "RETR 2", "dele 2", "quit"}));
  EXPECT_EQ(server.mailbox().size(), 2u);
  EXPECT_NE(mail().find("Message [2 of 3]"), std::string::npos);
  EXPECT_NE(log().find("Retrieving Message [2 of 3]..."), std::string::npos);
}

TEST_F(Pop3, HeadersKeepsTheChosenLinesAndTheSize) {
  std::string m = "Received: by relay\r\nTo: a@x.example,\r\n  b@x.example\r\nFrom: s@x.example\r\n"
                  "Subject: Hi\r\n continued subject\r\nDate: Tue, 1 Dec 2026\r\nMessage-ID: <1@x>\r\n"
                  "X-Other: no\r\nReply-To: r@x\r\nContent-Type: text/plain\r\nPriority: urgent\r\n\r\nbody\r\n";
  FakePop3 server({m}, opts([&](auto& o) { o.retr_reply = "(4711 octets)"; }));
  CommandRecord r = record_for(server.port());
  r.headers = 1;
  r.separator.set("----");
  EXPECT_EQ(run_driver(email_retrieve, r), -1) << log();
  server.stop();
  // The message's own size, from LIST, not what the reply to TOP says.
  EXPECT_EQ(server.commands().at(3), "LIST 1");
  EXPECT_EQ(server.commands().at(4), "TOP 1 0");
  EXPECT_EQ(mail(),
            "----\r\nTo: a@x.example,\r\n  b@x.example\r\nFrom: s@x.example\r\nSubject: Hi\r\n"
            "Date: Tue, 1 Dec 2026\r\nMessage-ID: <1@x>\r\nReply-To: r@x\r\nContent-Type: text/plain\r\n"
            "Priority: urgent\r\nBytes: " +
                std::to_string(m.size()) + "\r\n");
}

TEST_F(Pop3, SeparatorKinds) {
  struct Case {
    const char* separator;
    std::string first_line;
  } cases[] = {
      {"hex=12", "\f\r\n"},
      {"HEX 65", "A\r\n"},
      {"hex-268", "\f\r\n"},
      {"== cut here ==", "== cut here ==\r\n"},
  };
  for (auto& c : cases) {
    FakePop3 server({message(1, "From the start\r\nFrom: not a header\r\n>From kept\r\n")});
    CommandRecord r = record_for(server.port());
    r.separator.set(c.separator);
    r.replace = 1;
    EXPECT_EQ(run_driver(email_retrieve, r), -1) << log();
    server.stop();
    std::string got = mail();
    EXPECT_EQ(got.substr(0, c.first_line.size()), c.first_line) << c.separator;
    // These forms take the text as it came: no line is escaped.
    EXPECT_NE(got.find("\r\n\r\nFrom the start\r\n"), std::string::npos) << c.separator;
    EXPECT_NE(got.find("\r\nFrom: not a header\r\n"), std::string::npos) << c.separator;
    EXPECT_NE(got.find("\r\n>From kept\r\n"), std::string::npos) << c.separator;
  }
}

TEST_F(Pop3, ReplaceStartsTheMailFileAfreshAndAppendsOtherwise) {
  dir.write("mail.txt", "old content\r\n");
  {
    FakePop3 server({message(1, "one\r\n")});
    CommandRecord r = record_for(server.port());
    EXPECT_EQ(run_driver(email_retrieve, r), -1);
  }
  EXPECT_EQ(mail().rfind("old content\r\n-=-=-=-=-=-= ", 0), 0u);
  {
    FakePop3 server({message(1, "two\r\n")});
    CommandRecord r = record_for(server.port());
    r.replace = 1;
    EXPECT_EQ(run_driver(email_retrieve, r), -1);
  }
  EXPECT_EQ(mail().find("old content"), std::string::npos);
  EXPECT_EQ(count_of(mail(), "-=-=-=-=-=-= "), 1u);
  {
    FakePop3 server(std::vector<std::string>{});
    CommandRecord r = record_for(server.port());
    r.replace = 1;
    EXPECT_EQ(run_driver(email_retrieve, r), 200);
  }
  EXPECT_FALSE(dir.exists("mail.txt"));
  EXPECT_NE(log().find("No mail messages were found."), std::string::npos);
}

TEST_F(Pop3, CutOffMessageIsNeitherStoredNorDeleted) {
  for (const char* separator : {"", "----"}) {
    SCOPED_TRACE(separator);
    dir.write("mail.txt", "earlier mail\r\n");
    FakePop3 server(three_messages(), opts([&](auto& o) { o.cut_message = 2; }));
    CommandRecord r = record_for(server.port());
    r.delete_after = 1;
    r.separator.set(separator);
    EXPECT_EQ(run_driver(email_retrieve, r), 182) << log();
    server.stop();
    // Deletions come after the mailbox, once the mail is on the disk: with
    // the connection gone there is none (and none could take effect).
    auto cmds = server.commands();
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](auto& c) { return c.rfind("dele", 0) == 0; }), 0);
    EXPECT_EQ(server.mailbox().size(), 3u);
    std::string got = mail();
    EXPECT_EQ(got.rfind("earlier mail\r\n", 0), 0u);
    EXPECT_NE(got.find("Subject: Number 1\r\n"), std::string::npos);
    EXPECT_EQ(got.find("Number 2"), std::string::npos);
    EXPECT_TRUE(got.size() >= 4 && got.compare(got.size() - 4, 4, "dy\r\n") == 0) << got;
    EXPECT_NE(log().find("Host is not responding"), std::string::npos);
  }
}

TEST_F(Pop3, FailedFirstMessageLeavesNoNewMailFile) {
  FakePop3 server(three_messages(), opts([&](auto& o) { o.cut_message = 1; }));
  CommandRecord r = record_for(server.port());
  EXPECT_EQ(run_driver(email_retrieve, r), 182);
  EXPECT_FALSE(dir.exists("mail.txt"));
}

TEST_F(Pop3, StalledMessageTimesOutAndIsNotDeleted) {
  set_time_scale(0.01);
  FakePop3 server(three_messages(), opts([&](auto& o) { o.stall_message = 1; }));
  CommandRecord r = record_for(server.port());
  r.delete_after = 1;
  EXPECT_EQ(run_driver(email_retrieve, r), 182);
  server.stop();
  auto cmds = server.commands();
  EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](auto& c) { return c.rfind("dele", 0) == 0; }), 0);
  EXPECT_EQ(mail(), "");
  EXPECT_NE(log().find("Host is not responding."), std::string::npos);
}

TEST_F(Pop3, SilentRetrIsBounded) {
  set_time_scale(0.01);
  FakePop3 server(three_messages(), opts([&](auto& o) { o.silent_retr = 1; }));
  CommandRecord r = record_for(server.port());
  EXPECT_EQ(run_driver(email_retrieve, r), 182);
  EXPECT_NE(log().find("Host did not respond after issuing the \"RETR\" command to POP3 server."),
            std::string::npos);
}

TEST_F(Pop3, FullDiskFailsTheMessageAndKeepsItOnTheServer) {
  FakePop3 server(three_messages());
  CommandRecord r = record_for(server.port());
  r.local_file.set("/dev/full");
  r.delete_after = 1;
  EXPECT_EQ(run_driver(email_retrieve, r), 201);
  server.stop();
  auto cmds = server.commands();
  EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](auto& c) { return c.rfind("dele", 0) == 0; }), 0);
  EXPECT_EQ(server.mailbox().size(), 3u);
  EXPECT_EQ(count_of(log(), "Error writing message text to local file."), 3u);
}

// A real full file system: the message that does not fit is cut off again,
// what was there stays, and nothing is deleted on the server.
TEST_F(Pop3, FullFileSystemLeavesTheMailFileAsItWas) {
  std::string mount_point = dir.file("small");
  ::mkdir(mount_point.c_str(), 0700);
  std::string mount = "mount -t tmpfs -o size=128k tmpfs '" + mount_point + "' 2>/dev/null";
  if (::geteuid() != 0 || std::system(mount.c_str()) != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  struct Unmount {
    std::string at;
    ~Unmount() { std::system(("umount '" + at + "'").c_str()); }
  } unmount{mount_point};
  std::string mail_file = mount_point + "/mail.txt";
  test::write_file(mail_file, "kept\r\n");
  FakePop3 server({message(1, "small\r\n"), message(2, std::string(200000, 'b') + "\r\n"), message(3, "tiny\r\n")});
  CommandRecord r = record_for(server.port());
  r.local_file.set(mail_file);
  r.delete_after = 1;
  EXPECT_EQ(run_driver(email_retrieve, r), 201);  // messages 1 and 3 stored; the first failure counts
  server.stop();
  std::string got = test::read_file(mail_file);
  EXPECT_EQ(got.rfind("kept\r\n", 0), 0u);
  EXPECT_NE(got.find("small\r\n"), std::string::npos);
  EXPECT_EQ(got.find("bbbb"), std::string::npos);
  EXPECT_NE(got.find("tiny\r\n"), std::string::npos);
  EXPECT_EQ(count_of(got, "-=-=-=-=-=-= "), 2u);
  auto cmds = server.commands();
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "dele 2"), 0);
  EXPECT_EQ(server.mailbox().size(), 1u);
  EXPECT_NE(log().find("Error writing message text to local file."), std::string::npos);
}

TEST_F(Pop3, LineBreakInTheLogonIsNeverSent) {
  FakePop3 server(three_messages());
  CommandRecord r = record_for(server.port());
  r.userid.set("me\r\ndele 1");
  EXPECT_EQ(run_driver(mail_waiting, r), 180);
  r = record_for(server.port());
  r.password.set("pw\ndele 1");
  EXPECT_EQ(run_driver(mail_waiting, r), 181);
  server.stop();
  for (auto& c : server.commands()) EXPECT_EQ(c.find("dele"), std::string::npos) << c;
}

// The server sends the next response before it is asked for it: nothing
// is read past the end line into message 1, and a response nobody asked
// for ends the mailbox without QUIT, so nothing is deleted.
TEST_F(Pop3, NothingIsReadPastTheEndLine) {
  FakePop3 server(three_messages(), opts([&](auto& o) { o.eager = true; }));
  CommandRecord r = record_for(server.port());
  r.separator.set("----");
  r.delete_after = 1;
  EXPECT_EQ(run_driver(email_retrieve, r), 192) << log();
  server.stop();
  EXPECT_EQ(mail(), "----\r\n" + three_messages()[0]);
  EXPECT_NE(log().find("The POP3 server is out of step with the requests (more came after the response to "
                       "\"RETR 1\" than was asked for); the connection is closed without QUIT."),
            std::string::npos)
      << log();
  EXPECT_EQ(server.commands(), (std::vector<std::string>{"user me", "pass secret", "stat", "CAPA", "RETR 1"}));
  EXPECT_EQ(server.mailbox().size(), 3u);
}

TEST_F(Pop3, MailWaitingAndDelete) {
  std::vector<std::string> five;
  for (int i = 1; i <= 5; ++i) five.push_back(message(i, std::string(600, 'z') + "\r\n"));
  FakePop3 server(five);
  CommandRecord r = record_for(server.port());
  EXPECT_EQ(run_driver(mail_waiting, r), -5);
  EXPECT_NE(log().find("[5] Mail messages are waiting, totalling 3k in size."), std::string::npos) << log();
  r = record_for(server.port());
  r.message_numbers.set("1,3,9");
  EXPECT_EQ(run_driver(email_delete, r), 193);  // 9 is named, 1 and 3 go all the same
  EXPECT_NE(log().find("Message 9 is not in the mailbox (it holds 5 messages)."), std::string::npos) << log();
  r = record_for(server.port());
  r.message_numbers.set("");
  EXPECT_EQ(run_driver(email_delete, r), 200);
  server.stop();
  EXPECT_EQ(server.mailbox().size(), 3u);
  auto cmds = server.commands();
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "dele 1") + std::count(cmds.begin(), cmds.end(), "dele 3"), 2);
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "dele 9"), 0);
  EXPECT_NE(log().find("No mail messages were specified."), std::string::npos);
}

TEST_F(Pop3, RefusedPasswordStillEndsWithQuit) {
  FakePop3 server(three_messages(), opts([&](auto& o) { o.pass_reply = "-ERR authentication failed"; }));
  CommandRecord r = record_for(server.port());
  r.message_numbers.set("all");
  EXPECT_EQ(run_driver(email_delete, r), 181);
  server.stop();
  EXPECT_EQ(server.commands().back(), "quit");
  EXPECT_NE(log().find("Unexpected POP3 error while issuing \"PASS\" command: -ERR authentication failed"),
            std::string::npos);
  EXPECT_EQ(log().find("secret"), std::string::npos);
}

TEST_F(Pop3, SilentServerAfterConnecting) {
  set_time_scale(0.01);
  FakePop3 server(three_messages(), opts([&](auto& o) { o.silent_greeting = true; }));
  CommandRecord r = record_for(server.port());
  EXPECT_EQ(run_driver(mail_waiting, r), 182);
  EXPECT_NE(log().find("Host did not respond after connecting to POP3 server."), std::string::npos);
}

}  // namespace
}  // namespace brimlet
