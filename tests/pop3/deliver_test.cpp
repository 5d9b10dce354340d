// DELIVER: each retrieved message piped to a run of a delivery agent,
// against the scripted POP3 server; what the agent's exit status does to
// the deletions and the record of retrieved mail; the envelope sender on
// its command line, from a hostile server; and procmail from Debian.
#include <gtest/gtest.h>

#include <unistd.h>

#include "harness/drivers.h"
#include "mail/mail_script.h"
#include "mail/readback.h"
#include "net/limits.h"
#include "pop3/delivery.h"
#include "pop3/pop3_drivers.h"

namespace brimlet {
namespace {

using test::expect_played;
using test::Peer;
using test::Pop3Box;
using test::ScratchDir;

const std::vector<std::string> kMessages = {
    "Return-Path: <bounce@lists.example.test>\r\nFrom: Ann <ann@x.example>\r\nSubject: one\r\n\r\n"
    "From the start\r\n.dot line\r\n",
    "From: Bob <bob@x.example>\r\nSubject: two\r\n\r\nbody two\r\n",
    "Return-Path: <$(touch owned)@evil.example>\r\nSubject: three\r\n\r\nbody three\r\n",
};

std::string lf_only(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out.push_back(text[i]);
  return out;
}

class Deliver : public ::testing::Test {
 protected:
  // An agent that keeps each message and its sender argument, and exits
  // with the plan's status for the message (one a line).
  void agent(const std::string& plan) {
    dir.write("plan", plan);
    dir.write("agent.sh", "#!/bin/sh\ncd '" + dir.path() +
                              "'\nn=$(cat count 2>/dev/null || echo 0); n=$((n+1)); echo $n > count\n"
                              "cat > msg$n; printf '%s' \"$1\" > sender$n\nexit $(sed -n ${n}p plan)\n");
  }
  CommandRecord record(int port) {
    CommandRecord r = test::retrieve_record(port, dir);
    r.deliver.set("/bin/sh " + dir.file("agent.sh") + " %F");
    return r;
  }
  std::string log() { return dir.exists("messages.txt") ? test::without_time_stamps(dir.read("messages.txt")) : ""; }
  ScratchDir dir;
};

// 0 stores, 75 leaves the message on the server and the run goes on: only
// delivered messages are deleted and recorded as retrieved.
TEST_F(Deliver, StoredAndLeftForLater) {
  agent("0\n75\n0\n");
  const Pop3Box box(kMessages);
  Peer server(box.logon() + box.stat() + box.uidl() + box.capa(false) + box.retr(1) + box.retr(2) + box.retr(3) +
              box.dele(1) + box.dele(3) + box.quit());
  CommandRecord r = record(server.port());
  r.local_file.set(dir.file("state-anchor"));
  r.delete_after = 1;
  r.new_only = 1;
  EXPECT_EQ(run_driver(email_retrieve, r), -2) << log();
  expect_played(server);
  EXPECT_EQ(dir.read("count"), "3\n");
  for (std::size_t n = 1; n <= 3; ++n) EXPECT_EQ(dir.read("msg" + std::to_string(n)), lf_only(kMessages[n - 1]));
  EXPECT_EQ(dir.read("sender1"), "bounce@lists.example.test");
  EXPECT_EQ(dir.read("sender2"), "bob@x.example");
  EXPECT_EQ(dir.read("sender3"), "") << "a sender that is no plain address is not passed on";
  EXPECT_FALSE(dir.exists("owned"));
  EXPECT_EQ(dir.read(".state-anchor.uidl"), "me@127.0.0.1 uid-1\nme@127.0.0.1 uid-3\n");
  EXPECT_NE(log().find("Message 2 was left on the server: the delivery command asked for a later try (exit status "
                       "75)."),
            std::string::npos)
      << log();
  EXPECT_FALSE(dir.exists("state-anchor")) << "no mail file is written";
}

// Any other failure ends the run: what was delivered is deleted, nothing
// more goes to the agent.
TEST_F(Deliver, FailureEndsTheRun) {
  agent("0\n1\n0\n");
  const Pop3Box box(kMessages);
  Peer server(box.logon() + box.stat() + box.capa(false) + box.retr(1) + box.retr(2) + box.dele(1) + box.quit());
  CommandRecord r = record(server.port());
  r.delete_after = 1;
  EXPECT_EQ(run_driver(email_retrieve, r), 203) << log();
  expect_played(server);
  EXPECT_EQ(dir.read("count"), "2\n");
  EXPECT_NE(log().find("The delivery command exited with status 1 on message 2; it stays on the server, and the "
                       "rest of the mailbox is not retrieved."),
            std::string::npos)
      << log();
}

// An agent that hangs is ended at its limit (five minutes, scaled).
TEST_F(Deliver, AgentThatHangsIsEnded) {
  dir.write("agent.sh", "#!/bin/sh\nexec sleep 30\n");
  const Pop3Box box({kMessages[1]});
  Peer server(box.logon() + box.stat() + box.retr(1) + box.quit());
  CommandRecord r = record(server.port());
  set_time_scale(0.001);
  EXPECT_EQ(run_driver(email_retrieve, r), 203) << log();
  set_time_scale(1.0);
  expect_played(server);
  EXPECT_NE(log().find("The delivery command did not finish in time on message 1"), std::string::npos) << log();
}

TEST(DeliverCommand, TheSenderCanNeverChangeTheCommand) {
  EXPECT_EQ(delivery_argv("procmail -f %F -a x", "a@b.example"),
            (std::vector<std::string>{"procmail", "-f", "a@b.example", "-a", "x"}));
  // Through the shell, in single quotes.
  EXPECT_EQ(delivery_argv("procmail -f %F > /dev/null", "o'k@b.example"),
            (std::vector<std::string>{"/bin/sh", "-c", "procmail -f 'o'\\''k@b.example' > /dev/null"}));
  EXPECT_EQ(delivery_argv("deliver %F", ""), (std::vector<std::string>{"deliver", ""}));
  struct {
    const char* headers;
    const char* sender;
  } cases[] = {
      {"Return-Path: <a@b.example>\nFrom: c@d.example\n", "a@b.example"},
      {"From: Jo <c@d.example>\n", "c@d.example"},
      {"return-path:\n <folded@b.example>\n", "folded@b.example"},
      {"Return-Path: <-oProxyCommand=x@b.example>\n", ""},
      {"Return-Path: <a b@c.example>\n", ""},
      {"Return-Path: <`id`@c.example>\n", ""},
      {"Return-Path: <>\n", ""},
      {"Subject: none\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(envelope_sender(c.headers), c.sender) << c.headers;
}

// procmail from Debian as the agent, delivering into a Maildir that
// Python's mailbox reads back.
TEST_F(Deliver, IntoProcmail) {
  if (::access("/usr/bin/procmail", X_OK) != 0) GTEST_SKIP() << "needs procmail (scripts/install-deps.sh)";
  dir.write("procmailrc", "MAILDIR=" + dir.path() + "\nDEFAULT=" + dir.file("Maildir") + "/\nLOGFILE=" +
                              dir.file("procmail.log") + "\n");
  const Pop3Box box({kMessages[0], kMessages[1]});
  Peer server(box.logon() + box.stat() + box.capa(false) + box.retr(1) + box.retr(2) + box.dele(1) + box.dele(2) +
              box.quit());
  CommandRecord r = test::retrieve_record(server.port(), dir);
  r.deliver.set("/usr/bin/procmail -f %F -m " + dir.file("procmailrc"));
  r.delete_after = 1;
  EXPECT_EQ(run_driver(email_retrieve, r), -2) << log() << (dir.exists("procmail.log") ? dir.read("procmail.log") : "");
  expect_played(server);
  std::vector<std::string> got = test::readback_messages("maildir", dir.file("Maildir"), dir.file("back"), nullptr);
  ASSERT_EQ(got.size(), 2u);
  // procmail puts its own "From " line first: the message follows it whole.
  for (const auto& m : got) {
    const bool first = m.find("Subject: one") != std::string::npos;
    EXPECT_NE(m.find(lf_only(kMessages[first ? 0 : 1]).substr(first ? 0 : 6)), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace brimlet
