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
#include "mail/mail_fakes.h"
#include "mail/readback.h"
#include "net/limits.h"
#include "pop3/pop3_drivers.h"

namespace brimlet {
namespace {

using test::FakePop3;
using test::ScratchDir;

using test::opts;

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
    FakePop3 server(kTricky, opts([&](auto& o) {
                      o.pieces = true;
                      o.pipelining = c.pipelining;
                    }));
    CommandRecord r = record_for(server.port(), c.local);
    if (std::string(c.name) == "mbox") r.separator.set("unix");
    ASSERT_EQ(run_driver(email_retrieve, r), -3) << log();
    server.stop();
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
    FakePop3 server(kTricky, opts([](auto& o) { o.cut_message = 3; }));
    CommandRecord r = record_for(server.port(), local);
    r.separator.set("unix");
    r.delete_after = 1;
    EXPECT_EQ(run_driver(email_retrieve, r), 182) << log();
    server.stop();
    std::vector<std::string> got = test::readback_messages(
        local[0] == 'M' ? "maildir" : "mbox", dir.file(local), dir.file(std::string("cut-") + local[0]), nullptr);
    EXPECT_EQ(got.size(), 2u) << "the two whole messages, nothing of the third";
    if (local[0] == 'M') {
      EXPECT_TRUE(names_in(dir.file("Maildir/tmp")).empty());
    }
    EXPECT_EQ(count_of(server.commands(), "dele"), 0u);
  }
}

TEST_F(Retrieve, CrLfMailFileHasOneFormOfLineEnd) {
  // A server that ends its lines with a bare LF.
  FakePop3 server({"From: a@x.example\r\nSubject: lf\r\n\r\none\r\ntwo\r\n"}, opts([](auto& o) { o.bare_lf = true; }));
  CommandRecord r = record_for(server.port());
  r.separator.set("----");
  ASSERT_EQ(run_driver(email_retrieve, r), -1) << log();
  EXPECT_EQ(dir.read("mail.txt"), "----\r\nFrom: a@x.example\r\nSubject: lf\r\n\r\none\r\ntwo\r\n");
}

TEST_F(Retrieve, FormsThatCannotBeUsedAreRefusedBeforeConnecting) {
  FakePop3 server(kTricky);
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
  server.stop();
  EXPECT_TRUE(server.commands().empty()) << "nothing was sent";
}

// ------------------------------------------------------------ new mail only

TEST_F(Retrieve, NewOnlyFetchesEachMessageOnce) {
  for (const char* local : {"inbox.mbox", "Maildir/"}) {
    SCOPED_TRACE(local);
    const bool maildir = local[0] == 'M';
    const std::string state = dir.file(maildir ? ".Maildir.uidl" : ".inbox.mbox.uidl");
    FakePop3 server({kTricky[0], kTricky[1]}, opts([](auto& o) { o.pipelining = true; }));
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
    server.deliver(kTricky[2]);
    EXPECT_EQ(run(), -1) << log();
    std::vector<std::string> got = test::readback_messages(maildir ? "maildir" : "mbox", dir.file(local),
                                                           dir.file(std::string("new-") + local[0]), nullptr);
    EXPECT_EQ(got.size(), 3u) << "each message once";
    auto cmds = server.commands();
    EXPECT_EQ(count_of(cmds, "RETR"), 3u);
    EXPECT_EQ(count_of(cmds, "UIDL"), 3u);
    // What is still waiting, counted the same way.
    server.deliver(kTricky[1]);
    CommandRecord w = record_for(server.port(), local);
    w.new_only = 1;
    EXPECT_EQ(run_driver(mail_waiting, w), -1);
    EXPECT_NE(log().find("[1] New mail message is waiting, totalling 0k in size."), std::string::npos) << log();
  }
}

TEST_F(Retrieve, NewOnlyWithDeleteForgetsTheIdsTheServerNoLongerHas) {
  FakePop3 server({kTricky[0], kTricky[1]});
  CommandRecord r = record_for(server.port());
  r.new_only = 1;
  r.message_numbers.set("2");
  ASSERT_EQ(run_driver(email_retrieve, r), -1);
  EXPECT_EQ(dir.read(".mail.txt.uidl"), "me@127.0.0.1 uid-2\n");
  r = record_for(server.port());
  r.new_only = 1;
  r.delete_after = 1;
  ASSERT_EQ(run_driver(email_retrieve, r), -1) << "only message 1 is new";
  EXPECT_EQ(server.mailbox(), std::vector<std::string>{kTricky[1]}) << "the one retrieved before stays";
  EXPECT_EQ(dir.read(".mail.txt.uidl"), "me@127.0.0.1 uid-1\nme@127.0.0.1 uid-2\n");
  server.deliver(kTricky[2]);
  r = record_for(server.port());
  r.new_only = 1;
  ASSERT_EQ(run_driver(email_retrieve, r), -1);
  EXPECT_EQ(dir.read(".mail.txt.uidl"), "me@127.0.0.1 uid-2\nme@127.0.0.1 uid-3\n") << "uid-1 is gone";
}

TEST_F(Retrieve, NewOnlyStateSurvivesAFailedRunUnchanged) {
  dir.write(".mail.txt.uidl", "me@127.0.0.1 uid-1\n");
  struct Case {
    const char* name;
    FakePop3::Options options;
    std::string state;  // "" : the state as it was
    int code;
    const char* message;
  } cases[] = {
      {"no UIDL", opts([](auto& o) { o.uidl = false; }), "", 190, "NEWONLY(y) needs the unique ids of UIDL"},
      {"UIDL of another mailbox", opts([](auto& o) { o.uidl_listing = "1 a\r\n7 b\r\n"; }), "", 190,
       "message 7 is not in the mailbox"},
      {"a unique id twice", opts([](auto& o) { o.uidl_listing = "1 a\r\n2 a\r\n"; }), "", 190,
       "two messages have the unique id a"},
      {"wrong password", opts([](auto& o) { o.pass_reply = "-ERR no"; }), "", 181, "\"PASS\" command: -ERR no"},
      {"damaged state", FakePop3::Options{}, "me@127.0.0.1 uid-1\nnot a line\n", 77, "is damaged (line 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = c.state.empty() ? "me@127.0.0.1 uid-1\n" : c.state;
    dir.write(".mail.txt.uidl", before);
    FakePop3 server({kTricky[0], kTricky[1]}, c.options);
    CommandRecord r = record_for(server.port());
    r.new_only = 1;
    EXPECT_EQ(run_driver(email_retrieve, r), c.code);
    EXPECT_NE(log().find(c.message), std::string::npos) << log();
    EXPECT_EQ(dir.read(".mail.txt.uidl"), before);
    EXPECT_FALSE(dir.exists("mail.txt"));
    server.stop();
    EXPECT_EQ(count_of(server.commands(), "RETR"), 0u);
  }
}

// ------------------------------------------------------------ servers that lie

TEST_F(Retrieve, LyingCountsAndRefusalsEndTheMailbox) {
  set_time_scale(0.05);
  struct Case {
    const char* name;
    FakePop3::Options options;
    int code;
    std::size_t retrs_at_most;
    const char* message;
  } cases[] = {
      // A count past what an int holds: nothing is asked for.
      {"count above 2^31-1", opts([](auto& o) { o.stat_reply = "+OK 4294967297 1000"; }), 190, 0,
       "The reply to the \"STAT\" command holds no usable count: +OK 4294967297 1000"},
      {"negative count", opts([](auto& o) { o.stat_reply = "+OK -3 1000"; }), 190, 0, "no usable count"},
      // More than a million messages: no mailbox is trusted with that many.
      {"count above a million", opts([](auto& o) { o.stat_reply = "+OK 1000001 1000"; }), 190, 0,
       "The reply to the \"STAT\" command holds no usable count: +OK 1000001 1000"},
      {"count of two billion", opts([](auto& o) { o.stat_reply = "+OK 2000000000 1000"; }), 190, 0,
       "no usable count"},
      // A huge count the server then refuses: three refusals end it, and
      // the memory does not grow with the count.
      {"refused in a row", opts([](auto& o) {
         o.stat_reply = "+OK 1000000 1000";
         o.refuse_from = 1;
       }),
       192, 3, "3 messages in a row were refused"},
      {"refused in a row, requests ahead", opts([](auto& o) {
         o.stat_reply = "+OK 1000000 1000";
         o.refuse_from = 1;
         o.pipelining = true;
       }),
       192, 3 + 16, "3 messages in a row were refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePop3 server(kTricky, c.options);
    CommandRecord r = record_for(server.port());
    EXPECT_EQ(run_driver(email_retrieve, r), c.code);
    EXPECT_NE(log().find(c.message), std::string::npos) << log();
    server.stop();
    EXPECT_LE(count_of(server.commands(), "RETR"), c.retrs_at_most);
    EXPECT_EQ(server.commands().back(), "quit");
  }
  // EMAIL DELETE of "all" in a mailbox that claims a million messages (the
  // server knows three).
  FakePop3 server(kTricky, opts([](auto& o) { o.stat_reply = "+OK 1000000 1000"; }));
  CommandRecord r = record_for(server.port());
  r.message_numbers.set("all");
  EXPECT_EQ(run_driver(email_delete, r), 193);
  server.stop();
  EXPECT_EQ(count_of(server.commands(), "dele"), 6u) << "three deleted, three refused";
}

// Servers that send more than was asked for, never end a response, or get
// out of step with pipelined requests: each ends the mailbox with its code
// and message, closes without QUIT where the stream can no longer be read
// (so nothing is deleted), keeps the old mail file and the messages before
// the fault whole, and records only what is known to be its own message.
TEST_F(Retrieve, HostileServersEndTheMailboxWithNothingLost) {
  const std::vector<std::string> three = {"Subject: one\r\n\r\nfirst\r\n", "Subject: two\r\n\r\nsecond\r\n",
                                          "Subject: three\r\n\r\nthird\r\n"};
  struct Case {
    const char* name;
    FakePop3::Options options;
    bool headers = false;
    std::int64_t max_size = 0;
    double scale = 1.0;
    int code;
    std::string message;
    std::string stored;    // after the old mail: the messages kept, with their separators
    std::string recorded;  // the state file afterwards ("" : none)
    bool quit = false;     // QUIT went out
  } cases[] = {
      {"UIDL longer than the mailbox", opts([](auto& o) {
         o.stat_reply = "+OK 2 100";
         o.uidl_listing = "1 a\r\n2 b\r\n3 c\r\n";
       }),
       false, 0, 1.0, 190, "The reply to the \"UIDL\" command lists more than 2 lines; the mailbox is not used.", "",
       ""},
      {"endless UIDL", opts([](auto& o) { o.endless = "uidl"; }), false, 0, 1.0, 190,
       "The reply to the \"UIDL\" command lists more than 3 lines", "", ""},
      {"endless UIDL, a line at a time", opts([](auto& o) {
         o.endless = "uidl";
         o.endless_pause_ms = 10;
         o.stat_reply = "+OK 1000000 100";
       }),
       false, 0, 0.005, 182, "The reply to the \"UIDL\" command did not end within 600 seconds.", "", ""},
      {"endless CAPA", opts([](auto& o) { o.endless = "capa"; }), false, 0, 1.0, 190,
       "The reply to the \"CAPA\" command lists more than 1000 lines", "", ""},
      {"endless TOP", opts([](auto& o) { o.endless = "top"; }), true, 0, 1.0, 191,
       "Message 1 is larger than 1048576 bytes (MAXSIZE); it is not stored, and the rest of the mailbox is not asked "
       "for.",
       "", ""},
      {"endless TOP, a line at a time", opts([](auto& o) {
         o.endless = "top";
         o.endless_pause_ms = 5;
       }),
       true, 0, 0.01, 182, "Host is not responding: the response to \"TOP 1\" did not end within 60 seconds.", "",
       ""},
      {"endless RETR past MAXSIZE", opts([](auto& o) { o.endless = "retr"; }), false, 65536, 1.0, 192,
       "Message 1 is larger than 65536 bytes (MAXSIZE)", "", ""},
      {"RETR past MAXSIZE", FakePop3::Options{}, false, 20, 1.0, 192, "Message 1 is larger than 20 bytes (MAXSIZE)",
       "", ""},
      // One response more after message 1 (the attack's shape), its size not
      // what it announces.
      {"extra response, pipelined", opts([](auto& o) {
         o.pipelining = true;
         o.extra_after = 1;
       }),
       false, 0, 1.0, 192,
       "The POP3 server is out of step with the requests (\"RETR 2\" announced 10 octets and sent 23); the "
       "connection is closed without QUIT.",
       "----\r\n" + three[0], "me@127.0.0.1 uid-1\n"},
      // The same without a size to check: the extra is taken for message 2
      // and message 2 for 3, and the response left over ends it. Nothing of
      // that is recorded: those messages come again next time.
      {"extra response without a size, pipelined", opts([](auto& o) {
         o.pipelining = true;
         o.extra_after = 1;
         o.extra_response = "+OK\r\nForged: yes\r\n\r\nforged\r\n.\r\n";
       }),
       false, 0, 1.0, 192, "(more came after the response to \"RETR 3\" than was asked for)",
       "----\r\n" + three[0] + "----\r\nForged: yes\r\n\r\nforged\r\n----\r\n" + three[1], "me@127.0.0.1 uid-1\n"},
      {"extra response, one at a time", opts([](auto& o) { o.extra_after = 1; }), false, 0, 1.0, 192,
       "(more came after the response to \"RETR 1\" than was asked for)", "----\r\n" + three[0],
       "me@127.0.0.1 uid-1\n"},
      {"status line out of form", opts([](auto& o) {
         o.pipelining = true;
         o.extra_after = 1;
         o.extra_response = "Received: from nowhere\r\n";
       }),
       false, 0, 1.0, 192, "(the reply to \"RETR 2\" was Received: from nowhere)", "----\r\n" + three[0],
       "me@127.0.0.1 uid-1\n"},
      {"LIST reply of another message", opts([](auto& o) {
         o.pipelining = true;
         o.extra_after = 1;
         o.extra_response = "+OK 7 100\r\n";
       }),
       true, 0, 1.0, 191, "(the reply to \"LIST 2\" was +OK 7 100)",
       "----\r\nSubject: one\r\nBytes: " + std::to_string(three[0].size()) + "\r\n", "me@127.0.0.1 uid-1\n"},
      {"a response missing, pipelined", opts([](auto& o) {
         o.pipelining = true;
         o.silent_retr = 2;
       }),
       false, 0, 0.01, 182, "Host did not respond after issuing the \"RETR\" command to POP3 server.",
       "----\r\n" + three[0] + "----\r\n" + three[2], "me@127.0.0.1 uid-1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_time_scale(c.scale);
    dir.write("mail.txt", "old mail\r\n");
    if (dir.exists(".mail.txt.uidl")) ::unlink(dir.file(".mail.txt.uidl").c_str());
    dir.write("messages.txt", "");
    FakePop3 server(three, c.options);
    CommandRecord r = record_for(server.port());
    r.separator.set("----");
    r.new_only = 1;
    r.delete_after = 1;
    r.headers = c.headers;
    r.max_size = c.max_size;
    EXPECT_EQ(run_driver(email_retrieve, r), c.code);
    EXPECT_NE(log().find(c.message), std::string::npos) << log();
    server.stop();
    set_time_scale(1.0);
    EXPECT_EQ(dir.read("mail.txt"), "old mail\r\n" + c.stored);
    EXPECT_EQ(dir.exists(".mail.txt.uidl") ? dir.read(".mail.txt.uidl") : "", c.recorded);
    const auto cmds = server.commands();
    EXPECT_EQ(count_of(cmds, "dele"), 0u);
    EXPECT_EQ(!cmds.empty() && cmds.back() == "quit", c.quit) << cmds.back();
    EXPECT_EQ(server.mailbox().size(), 3u);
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
      FakePop3 server(kTricky, opts([&](auto& o) { o.quit_reply = c.quit_reply; }));
      CommandRecord r = record_for(server.port());
      r.message_numbers.set("1 2");
      r.delete_after = 1;
      EXPECT_EQ(retrieve ? run_driver(email_retrieve, r) : run_driver(email_delete, r), 193);
      EXPECT_NE(log().find(std::string("The server did not confirm the deletions ") + c.shown + "."),
                std::string::npos)
          << log();
      EXPECT_EQ(server.mailbox().size(), 3u);
    }
  }
  // With nothing marked, QUIT's reply is not judged.
  FakePop3 server(kTricky, opts([](auto& o) { o.quit_reply = "-ERR odd"; }));
  CommandRecord r = record_for(server.port());
  EXPECT_EQ(run_driver(email_retrieve, r), -3);
}

TEST_F(Retrieve, NumbersBeyondTheMailboxAreNamedAndTheFirstFailureCounts) {
  FakePop3 server(kTricky);
  CommandRecord r = record_for(server.port());
  r.message_numbers.set("2, 9 3");
  EXPECT_EQ(run_driver(email_retrieve, r), 192);
  EXPECT_NE(log().find("Message 9 is not in the mailbox (it holds 3 messages)."), std::string::npos) << log();
  server.stop();
  EXPECT_EQ(count_of(server.commands(), "RETR 9"), 0u);
  EXPECT_EQ(count_of(server.commands(), "RETR"), 2u);
  EXPECT_NE(dir.read("mail.txt").find("Subject: no sender"), std::string::npos) << "3 came after the failure";
}

TEST_F(Retrieve, RequestsGoAheadOnlyWhereTheServerSaysSo) {
  for (bool pipelining : {false, true}) {
    SCOPED_TRACE(pipelining);
    std::vector<std::string> many;
    for (int i = 1; i <= 40; ++i) many.push_back("Subject: " + std::to_string(i) + "\r\n\r\nbody\r\n");
    FakePop3 server(many, opts([&](auto& o) {
                      o.pipelining = pipelining;
                      o.await_next_ms = 300;
                    }));
    CommandRecord r = record_for(server.port());
    r.separator.set("----");
    r.delete_after = 1;
    r.replace = 1;
    ASSERT_EQ(run_driver(email_retrieve, r), -40) << log();
    server.stop();
    std::string want;
    for (const auto& m : many) want += "----\r\n" + m;
    EXPECT_EQ(dir.read("mail.txt"), want);
    // Deletions come once every message is on the disk.
    auto cmds = server.commands();
    std::vector<std::string> expected = {"user me", "pass secret", "stat", "CAPA"};
    for (int i = 1; i <= 40; ++i) expected.push_back("RETR " + std::to_string(i));
    for (int i = 1; i <= 40; ++i) expected.push_back("dele " + std::to_string(i));
    expected.push_back("quit");
    EXPECT_EQ(cmds, expected);
    EXPECT_EQ(server.sent_ahead(), pipelining);
    EXPECT_TRUE(server.mailbox().empty());
  }
}

}  // namespace
}  // namespace brimlet
