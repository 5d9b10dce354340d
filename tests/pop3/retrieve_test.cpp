// EMAIL RETRIEVE into the mail file forms mail programs read (standard mbox,
// Maildir), new mail only, and servers that lie or break the protocol,
// through the library against the scripted POP3 server. What is written is
// read back with Python's mailbox module and, where it is installed, with
// s-nail.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "harness/drivers.h"
#include "mail/mail_script.h"
#include "mail/readback.h"
#include "net/limits.h"
#include "pop3/pop3_drivers.h"

namespace brimlet {
namespace {

using test::expect_played;
using test::Peer;
using test::Pop3Box;
using test::ScratchDir;

// Messages as a server holds them (CR LF), each with something a mail file
// form must get right.
const std::vector<std::string> kTricky = {
    "Return-Path: <bounce@lists.example.test>\r\nFrom: Ann <ann@x.example>\r\n"
    "Date: Tue, 22 Dec 2026 10:00:00 +0100\r\nSubject: tricky\r\n\r\n"
    "From the start of a line\r\n>From quoted\r\n>>From twice\r\n.a dot line\r\n..two dots\r\n.\r\n"
    "8-bit: \xc3\xa4\xc3\xb6\xc3\xbc \xff\r\n\r\nFrom after an empty line\r\nthe last line has no line end",
    "From: \"Bob, the Builder\" <bob@x.example>\r\nSubject: no date\r\n\r\nbody\r\n",
    "Subject: no sender\r\n\r\n" + std::string(20000, 'z') + "\r\n",
};

std::string lf_only(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out.push_back(text[i]);
  if (!out.empty() && out.back() != '\n') out.push_back('\n');  // the server ends every line
  return out;
}

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(directory.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

class Retrieve : public ::testing::Test {
 protected:
  void TearDown() override { set_time_scale(1.0); }
  CommandRecord record_for(int port, const std::string& local = "mail.txt") {
    return test::retrieve_record(port, dir, local);
  }
  std::string log() { return dir.exists("messages.txt") ? dir.read("messages.txt") : ""; }
  ScratchDir dir;
};

// ------------------------------------------------------------ mail file forms

TEST_F(Retrieve, MboxAndMaildirReadBackMessageForMessage) {
  struct Case {
    const char* name;
    const char* local;
    bool pipelining;
  } cases[] = {{"mbox", "inbox.mbox", false}, {"maildir", "Maildir/", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Pop3Box box(kTricky, true);
    Peer server(box.logon() + box.stat() + box.capa(c.pipelining) + box.retr(1) + box.retr(2) + box.retr(3) +
                box.quit());
    CommandRecord r = record_for(server.port(), c.local);
    if (std::string(c.name) == "mbox") r.separator.set("unix");
    ASSERT_EQ(run_driver(email_retrieve, r), -3) << log();
    expect_played(server);
    std::vector<std::string> froms;
    std::vector<std::string> got =
        test::readback_messages(c.name, dir.file(c.local), dir.file(std::string("out-") + c.name), &froms);
    ASSERT_EQ(got.size(), kTricky.size());
    if (std::string(c.name) == "maildir") {
      // One file per message, named in delivery order.
      std::sort(got.begin(), got.end());
      std::vector<std::string> want;
      for (const auto& m : kTricky) want.push_back(lf_only(m));
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
      for (const auto& subdir : froms) EXPECT_EQ(subdir, "new");
      EXPECT_TRUE(names_in(dir.file("Maildir/tmp")).empty());
      struct stat st {};
      ASSERT_EQ(::stat(dir.file("Maildir").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      for (std::size_t i = 0; i < kTricky.size(); ++i) EXPECT_EQ(got[i], lf_only(kTricky[i])) << i;
      EXPECT_EQ(froms[0].rfind("bounce@lists.example.test Tue Dec 22 09:00:00 2026", 0), 0u) << froms[0];
      EXPECT_EQ(froms[1].rfind("bob@x.example ", 0), 0u) << froms[1];
      EXPECT_EQ(froms[2].rfind("MAILER-DAEMON ", 0), 0u) << froms[2];
    }
    // A mail reader finds the same messages.
    if (::access("/usr/bin/s-nail", X_OK) == 0) {
      test::RunOptions o;
      o.limit_ms = 20000;
      auto summary = test::run_program("/usr/bin/s-nail", {"-N", "-R", "-H", "-f", dir.file(c.local)}, o);
      EXPECT_EQ(summary.exit_code, 0) << summary.err;
      for (const char* subject : {"tricky", "no date", "no sender"})
        EXPECT_NE(summary.out.find(subject), std::string::npos) << summary.out;
      EXPECT_EQ(std::count(summary.out.begin(), summary.out.end(), '\n'), 3) << summary.out;
    }
  }
}

TEST_F(Retrieve, MessageCutOffInTheMiddleLeavesNoPartOfItself) {
  for (const char* local : {"inbox.mbox", "Maildir/"}) {
    SCOPED_TRACE(local);
    // Message 3 closed in the middle.
    const Pop3Box box(kTricky);
    Peer server(box.logon() + box.stat() + box.capa(false) + box.retr(1) + box.retr(2) + "C: RETR 3\n" +
                box.bytes(box.response(3).substr(0, box.response(3).size() / 2)) + "X: close\n");
    CommandRecord r = record_for(server.port(), local);
    r.separator.set("unix");
    r.delete_after = 1;
    EXPECT_EQ(run_driver(email_retrieve, r), 182) << log();
    expect_played(server);
    std::vector<std::string> got = test::readback_messages(
        local[0] == 'M' ? "maildir" : "mbox", dir.file(local), dir.file(std::string("cut-") + local[0]), nullptr);
    EXPECT_EQ(got.size(), 2u) << "the two whole messages, nothing of the third";
    if (local[0] == 'M') {
      EXPECT_TRUE(names_in(dir.file("Maildir/tmp")).empty());
    }
    EXPECT_EQ(count_of(server.received(), "dele"), 0u);
  }
}

TEST_F(Retrieve, CrLfMailFileHasOneFormOfLineEnd) {
  // A server that ends its lines with a bare LF.
  const Pop3Box box({"From: a@x.example\r\nSubject: lf\r\n\r\none\r\ntwo\r\n"});
  Peer server(box.logon() + box.stat() + "C: RETR 1\n" + box.bytes(box.response(1, false, "", true)) + box.quit());
  CommandRecord r = record_for(server.port());
  r.separator.set("----");
  ASSERT_EQ(run_driver(email_retrieve, r), -1) << log();
  expect_played(server);
  EXPECT_EQ(dir.read("mail.txt"), "----\r\nFrom: a@x.example\r\nSubject: lf\r\n\r\none\r\ntwo\r\n");
}

TEST_F(Retrieve, FormsThatCannotBeUsedAreRefusedBeforeConnecting) {
  Peer server("N: 10000");
  struct Case {
    const char* local;
    bool replace, new_only;
    int code;
    const char* message;
  } cases[] = {
      {"Maildir/", true, false, 5, "REPLACE(y) does not apply to a Maildir"},
      {"con", false, true, 5, "NEWONLY(y) needs a mail file (LOCALFILE)"},
      {"missing/inbox", false, false, 201, "Error writing message text to local file."},
  };
  for (const auto& c : cases) {
    CommandRecord r = record_for(server.port(), c.local);
    if (std::string(c.local) == "con") r.local_file.set("con");
    r.replace = c.replace;
    r.new_only = c.new_only;
    EXPECT_EQ(run_driver(email_retrieve, r), c.code) << c.local;
    EXPECT_NE(log().find(c.message), std::string::npos) << log();
  }
  expect_played(server);
  EXPECT_TRUE(server.received().empty()) << "nothing was sent";
}

// ------------------------------------------------------------ new mail only

TEST_F(Retrieve, NewOnlyFetchesEachMessageOnce) {
  for (const char* local : {"inbox.mbox", "Maildir/"}) {
    SCOPED_TRACE(local);
    const bool maildir = local[0] == 'M';
    const std::string state = dir.file(maildir ? ".Maildir.uidl" : ".inbox.mbox.uidl");
    // Two messages; then a third delivered; then one more.
    const Pop3Box two({kTricky[0], kTricky[1]}, false), three(kTricky), four({kTricky[0], kTricky[1], kTricky[2], kTricky[1]});
    Peer server(two.logon() + two.stat() + two.uidl() + two.capa(true) + two.retr(1) + two.retr(2) + two.quit() +
                "A: accept\n" + two.logon() + two.stat() + two.uidl() + two.quit() + "A: accept\n" + three.logon() +
                three.stat() + three.uidl() + three.retr(3) + three.quit() + "A: accept\n" + four.logon() +
                four.stat() + four.uidl() + four.list());
    auto run = [&] {
      CommandRecord r = record_for(server.port(), local);
      r.separator.set("unix");
      r.new_only = 1;
      return run_driver(email_retrieve, r);
    };
    EXPECT_EQ(run(), -2) << log();
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.read(maildir ? ".Maildir.uidl" : ".inbox.mbox.uidl"), "me@127.0.0.1 uid-1\nme@127.0.0.1 uid-2\n");
    EXPECT_EQ(run(), 200);
    EXPECT_NE(log().find("No new mail messages were found."), std::string::npos);
    EXPECT_EQ(run(), -1) << log();
    std::vector<std::string> got = test::readback_messages(maildir ? "maildir" : "mbox", dir.file(local),
                                                           dir.file(std::string("new-") + local[0]), nullptr);
    EXPECT_EQ(got.size(), 3u) << "each message once";
    auto cmds = server.received();
    EXPECT_EQ(count_of(cmds, "RETR"), 3u);
    EXPECT_EQ(count_of(cmds, "UIDL"), 3u);
    // What is still waiting, counted the same way.
    CommandRecord w = record_for(server.port(), local);
    w.new_only = 1;
    EXPECT_EQ(run_driver(mail_waiting, w), -1);
    expect_played(server);
    EXPECT_NE(log().find("[1] New mail message is waiting, totalling 0k in size."), std::string::npos) << log();
  }
}

TEST_F(Retrieve, NewOnlyWithDeleteForgetsTheIdsTheServerNoLongerHas) {
  // The one retrieved before stays; message 1 goes, and a third comes.
  const Pop3Box two({kTricky[0], kTricky[1]}), after({kTricky[1], kTricky[2]}, false, {2, 3});
  Peer server(two.logon() + two.stat() + two.uidl() + two.retr(2) + two.quit() + "A: accept\n" + two.logon() +
              two.stat() + two.uidl() + two.retr(1) + two.dele(1) + two.quit() + "A: accept\n" + after.logon() +
              after.stat() + after.uidl() + after.retr(2) + after.quit());
  CommandRecord r = record_for(server.port());
  r.new_only = 1;
  r.message_numbers.set("2");
  ASSERT_EQ(run_driver(email_retrieve, r), -1);
  EXPECT_EQ(dir.read(".mail.txt.uidl"), "me@127.0.0.1 uid-2\n");
  r = record_for(server.port());
  r.new_only = 1;
  r.delete_after = 1;
  ASSERT_EQ(run_driver(email_retrieve, r), -1) << "only message 1 is new";
  EXPECT_EQ(dir.read(".mail.txt.uidl"), "me@127.0.0.1 uid-1\nme@127.0.0.1 uid-2\n");
  r = record_for(server.port());
  r.new_only = 1;
  ASSERT_EQ(run_driver(email_retrieve, r), -1);
  expect_played(server);
  EXPECT_EQ(dir.read(".mail.txt.uidl"), "me@127.0.0.1 uid-2\nme@127.0.0.1 uid-3\n") << "uid-1 is gone";
}

TEST_F(Retrieve, NewOnlyStateSurvivesAFailedRunUnchanged) {
  dir.write(".mail.txt.uidl", "me@127.0.0.1 uid-1\n");
  const Pop3Box box({kTricky[0], kTricky[1]});
  const std::string listed = box.logon() + box.stat() + "C: UIDL\n";
  struct Case {
    const char* name;
    std::string script;
    std::string state;  // "" : the state as it was
    int code;
    const char* message;
  } cases[] = {
      {"no UIDL", listed + "R: -ERR no such thing\n" + box.quit(), "", 190, "NEWONLY(y) needs the unique ids of UIDL"},
      {"UIDL of another mailbox", listed + box.bytes("+OK unique ids\r\n1 a\r\n7 b\r\n.\r\n") + box.quit(), "", 190,
       "message 7 is not in the mailbox"},
      {"a unique id twice", listed + box.bytes("+OK unique ids\r\n1 a\r\n2 a\r\n.\r\n") + box.quit(), "", 190,
       "two messages have the unique id a"},
      {"wrong password", "R: +OK ready\nC: user me\nR: +OK user\nC: pass secret\nR: -ERR no\n" + box.quit(), "", 181,
       "\"PASS\" command: -ERR no"},
      // Found before anything connects.
      {"damaged state", "N: 10000", "me@127.0.0.1 uid-1\nnot a line\n", 77, "is damaged (line 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = c.state.empty() ? "me@127.0.0.1 uid-1\n" : c.state;
    dir.write(".mail.txt.uidl", before);
    Peer server(c.script);
    CommandRecord r = record_for(server.port());
    r.new_only = 1;
    EXPECT_EQ(run_driver(email_retrieve, r), c.code);
    EXPECT_NE(log().find(c.message), std::string::npos) << log();
    EXPECT_EQ(dir.read(".mail.txt.uidl"), before);
    EXPECT_FALSE(dir.exists("mail.txt"));
    expect_played(server);
    EXPECT_EQ(count_of(server.received(), "RETR"), 0u);
  }
}

// ------------------------------------------------------------ servers that lie

// Three RETRs refused in a row end the mailbox; with requests ahead, one
// more goes out for each refusal read until then.
std::string refused_in_a_row(const Pop3Box& box, int sent) {
  std::string s;
  for (int n = 1; n <= sent; ++n) s += "C: RETR " + std::to_string(n) + "\nR: -ERR no such message\n";
  return s + box.quit();
}

TEST_F(Retrieve, LyingCountsAndRefusalsEndTheMailbox) {
  set_time_scale(0.05);
  const Pop3Box box(kTricky);
  auto counted = [&](const std::string& stat) { return box.logon() + "C: stat\nR: " + stat + "\n"; };
  const std::string million = counted("+OK 1000000 1000");
  struct Case {
    const char* name;
    std::string script;
    int code;
    std::size_t retrs_at_most;
    const char* message;
  } cases[] = {
      // A count past what an int holds: nothing is asked for.
      {"count above 2^31-1", counted("+OK 4294967297 1000") + box.quit(), 190, 0,
       "The reply to the \"STAT\" command holds no usable count: +OK 4294967297 1000"},
      {"negative count", counted("+OK -3 1000") + box.quit(), 190, 0, "no usable count"},
      // More than a million messages: no mailbox is trusted with that many.
      {"count above a million", counted("+OK 1000001 1000") + box.quit(), 190, 0,
       "The reply to the \"STAT\" command holds no usable count: +OK 1000001 1000"},
      {"count of two billion", counted("+OK 2000000000 1000") + box.quit(), 190, 0, "no usable count"},
      // A huge count the server then refuses: three refusals end it, and
      // the memory does not grow with the count.
      {"refused in a row", million + box.capa(false) + refused_in_a_row(box, 3), 192, 3,
       "3 messages in a row were refused"},
      {"refused in a row, requests ahead", million + box.capa(true) + refused_in_a_row(box, 3 + 15), 192, 3 + 16,
       "3 messages in a row were refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer server(c.script);
    CommandRecord r = record_for(server.port());
    EXPECT_EQ(run_driver(email_retrieve, r), c.code);
    EXPECT_NE(log().find(c.message), std::string::npos) << log();
    expect_played(server);
    EXPECT_LE(count_of(server.received(), "RETR"), c.retrs_at_most);
    EXPECT_EQ(server.received().back(), "quit");
  }
  // EMAIL DELETE of "all" in a mailbox that claims a million messages (the
  // server knows three): three deleted, three refused.
  std::string deletions;
  for (int n = 1; n <= 6; ++n)
    deletions += "C: dele " + std::to_string(n) + "\nR: " + (n <= 3 ? "+OK marked" : "-ERR no such thing") + "\n";
  Peer server(million + deletions + box.quit());
  CommandRecord r = record_for(server.port());
  r.message_numbers.set("all");
  EXPECT_EQ(run_driver(email_delete, r), 193);
  expect_played(server);
  EXPECT_EQ(count_of(server.received(), "dele"), 6u);
}

// Servers that send more than was asked for, never end a response, or get
// out of step with pipelined requests: each ends the mailbox with its code
// and message, closes without QUIT where the stream can no longer be read
// (so nothing is deleted), keeps the old mail file and the messages before
// the fault whole, and records only what is known to be its own message.
TEST_F(Retrieve, HostileServersEndTheMailboxWithNothingLost) {
  const std::vector<std::string> three = {"Subject: one\r\n\r\nfirst\r\n", "Subject: two\r\n\r\nsecond\r\n",
                                          "Subject: three\r\n\r\nthird\r\n"};
  const Pop3Box box(three);
  const std::string forged = "+OK 10 octets\r\nForged: yes\r\n\r\nforged\r\n.\r\n";
  // Up to the first message of a new-only retrieval: logon, STAT, UIDL, CAPA.
  const std::string listed = box.logon() + box.stat() + box.uidl();
  auto ready = [&](bool pipelining) { return listed + box.capa(pipelining); };
  // A reply that never ends: its head, then lines ms apart (0: as fast as
  // they are taken) until the client goes.
  auto endless = [](const std::string& head, int ms, const std::string& line) {
    return "R: " + head + "\nL: " + std::to_string(ms) + " 100000000 " + line + "\n";
  };
  const std::string endless_line = "X-Endless-{n}: " + std::string(80, 'e');
  // What comes after the decisive bytes is kept, not judged: the client
  // closes when it sees them.
  struct Case {
    const char* name;
    std::string script;
    bool headers = false;
    std::int64_t max_size = 0;
    double scale = 1.0;
    int code;
    std::string message;
    std::string stored;    // after the old mail: the messages kept, with their separators
    std::string recorded;  // the state file afterwards ("" : none)
    bool quit = false;     // QUIT went out
  } cases[] = {
      {"UIDL longer than the mailbox",
       box.logon() + "C: stat\nR: +OK 2 100\nC: UIDL\n" + box.bytes("+OK unique ids\r\n1 a\r\n2 b\r\n3 c\r\n.\r\n"),
       false, 0, 1.0, 190, "The reply to the \"UIDL\" command lists more than 2 lines; the mailbox is not used.", "",
       ""},
      {"endless UIDL", box.logon() + box.stat() + "C: UIDL\n" + endless("+OK here it comes", 0, "{n} uid-{n}"), false,
       0, 1.0, 190, "The reply to the \"UIDL\" command lists more than 3 lines", "", ""},
      {"endless UIDL, a line at a time",
       box.logon() + "C: stat\nR: +OK 1000000 100\nC: UIDL\n" + endless("+OK here it comes", 10, "{n} uid-{n}"),
       false, 0, 0.005, 182, "The reply to the \"UIDL\" command did not end within 600 seconds.", "", ""},
      {"endless CAPA", listed + "C: CAPA\n" + endless("+OK here it comes", 0, "X-CAPABILITY-{n}"), false, 0, 1.0, 190,
       "The reply to the \"CAPA\" command lists more than 1000 lines", "", ""},
      {"endless TOP", ready(false) + box.list(1) + "C: TOP 1 0\n" + endless("+OK message follows", 0, endless_line),
       true, 0, 1.0, 191,
       "Message 1 is larger than 1048576 bytes (MAXSIZE); it is not stored, and the rest of the mailbox is not asked "
       "for.",
       "", ""},
      {"endless TOP, a line at a time",
       ready(false) + box.list(1) + "C: TOP 1 0\n" + endless("+OK message follows", 5, endless_line), true, 0, 0.01,
       182, "Host is not responding: the response to \"TOP 1\" did not end within 60 seconds.", "", ""},
      {"endless RETR past MAXSIZE", ready(false) + "C: RETR 1\n" + endless("+OK message follows", 0, endless_line),
       false, 65536, 1.0, 192, "Message 1 is larger than 65536 bytes (MAXSIZE)", "", ""},
      {"RETR past MAXSIZE", ready(false) + box.retr(1), false, 20, 1.0, 192,
       "Message 1 is larger than 20 bytes (MAXSIZE)", "", ""},
      // One response more after message 1 (the attack's shape), its size not
      // what it announces.
      {"extra response, pipelined", ready(true) + "C: RETR 1\n" + box.bytes(box.response(1) + forged) + "H:\n", false,
       0, 1.0, 192,
       "The POP3 server is out of step with the requests (\"RETR 2\" announced 10 octets and sent 23); the "
       "connection is closed without QUIT.",
       "----\r\n" + three[0], "me@127.0.0.1 uid-1\n"},
      // The same without a size to check: the extra is taken for message 2
      // and message 2 for 3, and the response left over ends it. Nothing of
      // that is recorded: those messages come again next time.
      {"extra response without a size, pipelined",
       ready(true) + "C: RETR 1\n" + box.bytes(box.response(1) + "+OK\r\nForged: yes\r\n\r\nforged\r\n.\r\n") +
           box.retr(2) + box.retr(3) + "H:\n",
       false, 0, 1.0, 192, "(more came after the response to \"RETR 3\" than was asked for)",
       "----\r\n" + three[0] + "----\r\nForged: yes\r\n\r\nforged\r\n----\r\n" + three[1], "me@127.0.0.1 uid-1\n"},
      {"extra response, one at a time", ready(false) + "C: RETR 1\n" + box.bytes(box.response(1) + forged) + "H:\n",
       false, 0, 1.0, 192, "(more came after the response to \"RETR 1\" than was asked for)", "----\r\n" + three[0],
       "me@127.0.0.1 uid-1\n"},
      {"status line out of form",
       ready(true) + "C: RETR 1\n" + box.bytes(box.response(1) + "Received: from nowhere\r\n") + "H:\n", false, 0,
       1.0, 192, "(the reply to \"RETR 2\" was Received: from nowhere)", "----\r\n" + three[0],
       "me@127.0.0.1 uid-1\n"},
      {"LIST reply of another message",
       ready(true) + box.list(1) + "C: TOP 1 0\n" + box.bytes(box.response(1, true) + "+OK 7 100\r\n") + "H:\n", true,
       0, 1.0, 191, "(the reply to \"LIST 2\" was +OK 7 100)",
       "----\r\nSubject: one\r\nBytes: " + std::to_string(three[0].size()) + "\r\n", "me@127.0.0.1 uid-1\n"},
      // RETR 2 is never answered; RETR 3 is.
      {"a response missing, pipelined", ready(true) + box.retr(1) + "C: RETR 2\n" + box.retr(3) + "H:\n", false, 0,
       0.01, 182, "Host did not respond after issuing the \"RETR\" command to POP3 server.",
       "----\r\n" + three[0] + "----\r\n" + three[2], "me@127.0.0.1 uid-1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_time_scale(c.scale);
    dir.write("mail.txt", "old mail\r\n");
    if (dir.exists(".mail.txt.uidl")) ::unlink(dir.file(".mail.txt.uidl").c_str());
    dir.write("messages.txt", "");
    Peer server(c.script);
    CommandRecord r = record_for(server.port());
    r.separator.set("----");
    r.new_only = 1;
    r.delete_after = 1;
    r.headers = c.headers;
    r.max_size = c.max_size;
    EXPECT_EQ(run_driver(email_retrieve, r), c.code);
    EXPECT_NE(log().find(c.message), std::string::npos) << log();
    expect_played(server);
    set_time_scale(1.0);
    EXPECT_EQ(dir.read("mail.txt"), "old mail\r\n" + c.stored);
    EXPECT_EQ(dir.exists(".mail.txt.uidl") ? dir.read(".mail.txt.uidl") : "", c.recorded);
    // Nothing is deleted.
    const auto cmds = server.received();
    EXPECT_EQ(count_of(cmds, "dele"), 0u);
    EXPECT_EQ(!cmds.empty() && cmds.back() == "quit", c.quit) << cmds.back();
    std::vector<std::string> files = {".mail.txt.uidl.lock", "mail.txt", "messages.txt"};
    if (!c.recorded.empty()) files.insert(files.begin(), ".mail.txt.uidl");
    EXPECT_EQ(names_in(dir.path()), files) << "no temporary, no dot-lock left behind";
  }
}

TEST_F(Retrieve, UnconfirmedDeletionsAreReported) {
  struct Case {
    const char* quit_reply;
    const char* shown;
  } cases[] = {{"-ERR cannot delete now", "(-ERR cannot delete now)"}, {"", "(no reply to QUIT)"}};
  for (const auto& c : cases) {
    for (bool retrieve : {true, false}) {
      SCOPED_TRACE(std::string(c.quit_reply) + (retrieve ? " retrieve" : " delete"));
      // QUIT answered with a refusal, or the connection closed before any
      // reply: the mailbox keeps its messages.
      const Pop3Box box(kTricky);
      const std::string quit = *c.quit_reply ? "C: quit\nR: " + std::string(c.quit_reply) + "\n" : "C: quit\nX: close\n";
      Peer server(box.logon() + box.stat() + (retrieve ? box.capa(false) + box.retr(1) + box.retr(2) : "") +
                  box.dele(1) + box.dele(2) + quit);
      CommandRecord r = record_for(server.port());
      r.message_numbers.set("1 2");
      r.delete_after = 1;
      EXPECT_EQ(retrieve ? run_driver(email_retrieve, r) : run_driver(email_delete, r), 193);
      EXPECT_NE(log().find(std::string("The server did not confirm the deletions ") + c.shown + "."),
                std::string::npos)
          << log();
      expect_played(server);
    }
  }
  // With nothing marked, QUIT's reply is not judged.
  const Pop3Box box(kTricky);
  Peer server(box.logon() + box.stat() + box.capa(false) + box.retr(1) + box.retr(2) + box.retr(3) +
              "C: quit\nR: -ERR odd\n");
  CommandRecord r = record_for(server.port());
  EXPECT_EQ(run_driver(email_retrieve, r), -3);
  expect_played(server);
}

TEST_F(Retrieve, NumbersBeyondTheMailboxAreNamedAndTheFirstFailureCounts) {
  const Pop3Box box(kTricky);
  Peer server(box.logon() + box.stat() + box.capa(false) + box.retr(2) + box.retr(3) + box.quit());
  CommandRecord r = record_for(server.port());
  r.message_numbers.set("2, 9 3");
  EXPECT_EQ(run_driver(email_retrieve, r), 192);
  expect_played(server);
  EXPECT_NE(log().find("Message 9 is not in the mailbox (it holds 3 messages)."), std::string::npos) << log();
  EXPECT_EQ(count_of(server.received(), "RETR 9"), 0u);
  EXPECT_EQ(count_of(server.received(), "RETR"), 2u);
  EXPECT_NE(dir.read("mail.txt").find("Subject: no sender"), std::string::npos) << "3 came after the failure";
}

TEST_F(Retrieve, RequestsGoAheadOnlyWhereTheServerSaysSo) {
  for (bool pipelining : {false, true}) {
    SCOPED_TRACE(pipelining);
    std::vector<std::string> many;
    for (int i = 1; i <= 40; ++i) many.push_back("Subject: " + std::to_string(i) + "\r\n\r\nbody\r\n");
    // The first response waits for the next request: one that goes ahead
    // is met there, and one that must not is heard in the pause.
    const Pop3Box box(many);
    std::string script = box.logon() + box.stat() + box.capa(pipelining) + "C: RETR 1\n" +
                         (pipelining ? "C: RETR 2\n" + box.bytes(box.response(1)) + box.bytes(box.response(2))
                                     : "I: 300\n" + box.bytes(box.response(1)) + box.retr(2));
    for (int i = 3; i <= 40; ++i) script += box.retr(i);
    // Deletions come once every message is on the disk.
    for (int i = 1; i <= 40; ++i) script += box.dele(i);
    Peer server(script + box.quit());
    CommandRecord r = record_for(server.port());
    r.separator.set("----");
    r.delete_after = 1;
    r.replace = 1;
    ASSERT_EQ(run_driver(email_retrieve, r), -40) << log();
    expect_played(server);
    std::string want;
    for (const auto& m : many) want += "----\r\n" + m;
    EXPECT_EQ(dir.read("mail.txt"), want);
    // Deletions come once every message is on the disk.
    auto cmds = server.received();
    std::vector<std::string> expected = {"user me", "pass secret", "stat", "CAPA"};
    for (int i = 1; i <= 40; ++i) expected.push_back("RETR " + std::to_string(i));
    for (int i = 1; i <= 40; ++i) expected.push_back("dele " + std::to_string(i));
    expected.push_back("quit");
    EXPECT_EQ(cmds, expected);
  }
}

}  // namespace
}  // namespace brimlet
