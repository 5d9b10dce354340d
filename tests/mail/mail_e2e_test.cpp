// EMAIL commands end to end: the real program against the scripted servers.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "harness/other_user.h"
#include "mail_script.h"
#include "readback.h"

namespace brimlet {
namespace {

using test::expect_played;
using test::OtherUser;
using test::Peer;
using test::Pop3Box;
using test::RunOptions;
using test::RunResult;
using test::ScratchDir;

std::string message(int n, const std::string& body) {
  return "From: s" + std::to_string(n) + "@x.example\r\nTo: me@y.example\r\nSubject: Number " +
         std::to_string(n) + "\r\n\r\n" + body;
}

class MailE2E : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args, bool scaled = false) {
    if (scaled) args.insert(args.begin(), "--time-scale=0.01");
    RunOptions o;
    o.cwd = dir.path();
    return test::run_program(program(scaled), args, o);
  }
  std::string program(bool scaled) {
    std::string& p = scaled ? scaled_ : plain_;
    if (p.empty()) p = scaled ? dir.install_program(true) : dir.install_program(false);
    return p;
  }
  std::vector<std::string> pop3_args(const std::string& sub, int port) {
    return {"email", sub, "host(127.0.0.1)", "port(" + std::to_string(port) + ")", "userid(me)", "password(pw)"};
  }
  ScratchDir dir;
  std::string plain_, scaled_;
};

TEST_F(MailE2E, SendToARecipientFile) {
  dir.write("rcpt.txt", "a@one.example\nB <b@two.example>\nc@three.example (C)\n");
  Peer server(test::smtp_hello() + test::smtp_envelope({"a@one.example", "b@two.example", "c@three.example"},
                                                       "me@here.example") +
              test::smtp_text_and_quit());
  auto r = run({"email", "send", "host(127.0.0.1)", "port(" + std::to_string(server.port()) + ")",
                "from(me@here.example)", "to(rcpt.txt)", "subject(Hello)", "notetext(.just a dot line)"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_played(server);
  auto cmds = server.received();
  EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](auto& c) { return c.rfind("RCPT TO:<", 0) == 0; }), 3);
  ASSERT_EQ(server.messages().size(), 1u);
  EXPECT_NE(server.messages()[0].find("To: a@one.example, B <b@two.example>, c@three.example (C)\r\n"),
            std::string::npos);
  EXPECT_NE(server.messages()[0].find("\r\n\r\n..just a dot line\r\n"), std::string::npos);
  // A progress line: on the console's error stream, never in the output.
  EXPECT_NE(r.err.find("Message was sent successfully."), std::string::npos);
  EXPECT_EQ(r.out.find("Message was sent successfully."), std::string::npos);
}

// PARALLEL(3): the records of a control file over three senders at once,
// each message once; a refused record (record 3) is the run's status and
// leaves the others sent.
TEST_F(MailE2E, ControlFileMessagesOverParallelSenders) {
  std::string control;
  for (int i = 1; i <= 6; ++i)
    control += "to: r" + std::to_string(i) + "@there.example" + (i == 3 ? "\tNOSUCHKEYWORD(1)" : "") + "\n";
  dir.write("list.ctl", control);
  // Every connection one message, whichever record it carries.
  Peer server(test::smtp_hello() + "C: MAIL FROM:<me@here.example>\nR: 250 OK\nC: RCPT TO:<r*\nR: 250 OK\n" +
                  test::smtp_text_and_quit(),
              test::PeerOptions{.stall_limit_ms = 8000, .repeat = true, .concurrent = true});
  auto r = run({"email", "send", "host(127.0.0.1)", "port(" + std::to_string(server.port()) + ")",
                "from(me@here.example)", "subject(Hello)", "notetext(the text)", "controlfile(list.ctl)",
                "parallel(3)"});
  EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
  expect_played(server);
  EXPECT_EQ(server.connections(), 5);
  std::map<std::string, int> sent;
  for (const std::string& c : server.received())
    if (c.rfind("RCPT TO:<", 0) == 0) ++sent[c];
  for (int i : {1, 2, 4, 5, 6}) EXPECT_EQ(sent["RCPT TO:<r" + std::to_string(i) + "@there.example>"], 1) << i;
  EXPECT_EQ(sent.size(), 5u);
  EXPECT_EQ(server.messages().size(), 5u);
  EXPECT_NE(r.out.find("Keyword NOSUCHKEYWORD is not valid."), std::string::npos) << r.out;
}

TEST_F(MailE2E, SendRefusedForWantOfTlsHintsAtTheKeyword) {
  Peer server(test::smtp_hello() + "C: MAIL FROM:<me@here.example>\nR: 530 5.7.0 Must issue a STARTTLS command first\n" +
              test::kSmtpQuit);
  auto r = run({"email", "send", "host(127.0.0.1)", "port(" + std::to_string(server.port()) + ")",
                "from(me@here.example)", "to(you@there.example)", "subject(Hi)", "notetext(text)", "mf=none"});
  EXPECT_EQ(r.exit_code, 150);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "SMTP error: 530 5.7.0 Must issue a STARTTLS command first\n"
                   "Hint: the server wants TLS: try TLS(yes).\n");
  expect_played(server);
}

TEST_F(MailE2E, RetrieveEndsWithTheNumberOfMessages) {
  // A retrieval, then MAILWAITING.
  const Pop3Box box({message(1, "one\r\n"), message(2, "two\r\n"), message(3, "three\r\n")});
  Peer server(box.logon("me", "pw") + box.stat() + box.capa(false) + box.retr(1) + box.retr(2) + box.retr(3) +
              box.quit() + "A: accept\n" + box.logon("me", "pw") + box.stat());
  auto args = pop3_args("retrieve", server.port());
  args.push_back("localfile(inbox.txt)");
  auto r = run(args);
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_NE(dir.read("inbox.txt").find("Message [3 of 3] =-=-=-=-=-=-\r\nFrom: s3@x.example"), std::string::npos);
  r = run(pop3_args("mw", server.port()));
  EXPECT_EQ(r.exit_code, 3) << r.out;
  EXPECT_NE(r.out.find("[3] Mail messages are waiting, totalling 0k in size."), std::string::npos) << r.out;
  expect_played(server);
}

TEST_F(MailE2E, RetrieveToTheConsole) {
  // Every byte value but the line ends, in lines of a message.
  std::string binary;
  for (int i = 0; i < 256; ++i) {
    if (i == '\r' || i == '\n') continue;
    binary.push_back(static_cast<char>(i));
    if (i % 64 == 63) binary += "\r\n";
  }
  binary += "\r\n";
  const Pop3Box box({message(1, "one\r\n..dotted\r\n"), message(2, binary)});
  Peer server(box.logon("me", "pw") + box.stat() + box.capa(false) + box.retr(1) + box.retr(2) + box.quit());
  auto args = pop3_args("get", server.port());
  args.push_back("localfile(CON)");
  auto r = run(args);
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  // Standard output is the messages after their banners, and nothing else.
  EXPECT_TRUE(r.out == "-=-=-=-=-=-= Message [1 of 2] =-=-=-=-=-=-\r\n" + message(1, "one\r\n..dotted\r\n") +
                           "-=-=-=-=-=-= Message [2 of 2] =-=-=-=-=-=-\r\n" + message(2, binary))
      << r.out;
  EXPECT_EQ(r.out.find("Retrieving Message"), std::string::npos);
  EXPECT_EQ(r.err.find("Bytes transferred"), std::string::npos);
  EXPECT_FALSE(dir.exists("CON"));
  EXPECT_FALSE(dir.exists("con"));
  expect_played(server);
}

TEST_F(MailE2E, FailuresEndWithTheNegatedCode) {
  const std::string refused = "R: +OK ready\nC: user me\nR: +OK user\nC: pass pw\nR: -ERR wrong\nC: quit\nR: +OK bye\n";
  Peer server(refused + "A: accept\n" + refused);
  auto args = pop3_args("retrieve", server.port());
  args.push_back("localfile(inbox.txt)");
  EXPECT_EQ(run(args).exit_code, 256 - 181);
  args = pop3_args("delete", server.port());
  args.push_back("mn(1)");
  EXPECT_EQ(run(args).exit_code, 181);
  EXPECT_FALSE(dir.exists("inbox.txt"));
  expect_played(server);
}

TEST_F(MailE2E, ControlFileRecordsFetchIntoTheirOwnFiles) {
  const Pop3Box box({message(1, "one\r\n"), message(2, "two\r\n")});
  const std::string all = box.logon("me", "pw") + box.stat() + box.capa(false) + box.retr(1) + box.retr(2) + box.quit();
  const std::string second = box.stat() + box.retr(2) + box.quit();
  Peer server(box.logon("x", "pw") + second + "A: accept\n" + all);
  dir.write("get.ctl", "file: \"my box.txt\" USERID(x) mn(2)\nfile:\nfile: plain.txt\n");
  auto r = run({"email", "retrieve", "host(127.0.0.1)", "port(" + std::to_string(server.port()) + ")",
                "userid(me)", "password(pw)", "controlfile(get.ctl)"});
  // The record that is not formatted correctly fails the run (5, negated as
  // a counting command's failure); the others still run.
  EXPECT_EQ(r.exit_code, 256 - 5) << r.out << r.err;
  expect_played(server);
  EXPECT_NE(dir.read("my box.txt").find("Subject: Number 2"), std::string::npos);
  EXPECT_EQ(dir.read("my box.txt").find("Subject: Number 1"), std::string::npos);
  EXPECT_NE(dir.read("plain.txt").find("Subject: Number 1"), std::string::npos);
  EXPECT_NE(r.out.find("Retrieving Mail [1 of 3]...x -> my box.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Control file record [2] is not formatted correctly."), std::string::npos);
  auto cmds = server.received();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "user x"), cmds.end());

  // Every record well formed: the count of all their messages.
  Peer again(box.logon("me", "pw") + second + "A: accept\n" + all);
  dir.write("good.ctl", "file: a.txt mn(2)\nfile: b.txt\n");
  r = run({"email", "retrieve", "host(127.0.0.1)", "port(" + std::to_string(again.port()) + ")", "userid(me)",
           "password(pw)", "controlfile(good.ctl)"});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  expect_played(again);
}

// Each record logs on as it says, or with the password the profile keeps
// for its user: nothing is asked, so a run without input (cron) never stops
// at a prompt. MAILWAITING and DELETE run their records too.
TEST_F(MailE2E, ControlFileRecordsLogOnAsTheySay) {
  const Pop3Box box({message(1, "one\r\n"), message(2, "two\r\n")});
  auto all_for = [&](const std::string& user, const std::string& pass) {
    return box.logon(user, pass) + box.stat() + box.capa(false) + box.retr(1) + box.retr(2) + box.quit();
  };
  // Message 2 is deleted on the way; the last run finds message 1 alone.
  const Pop3Box one({message(1, "one\r\n")});
  Peer server(all_for("ann", "pa") + "A: accept\n" + box.logon("bob", "pb") + box.stat() + box.retr(1) + box.quit() +
              "A: accept\n" + all_for("cy", "stored") + "A: accept\n" + box.logon("ann", "pa") + box.stat() +
              "A: accept\n" + box.logon("bob", "pb") + box.stat() + "A: accept\n" + box.logon("cy", "stored") +
              box.stat() + "A: accept\n" + box.logon("bob", "pb") + box.stat() + box.dele(2) + box.quit() +
              "A: accept\n" + one.logon("ann", "pa") + one.stat() + one.retr(1) + one.quit() + "A: accept\n" +
              one.logon("ann", "pa") + one.stat() + one.dele(1) + one.quit());
  const std::string port = "port(" + std::to_string(server.port()) + ")";
  ASSERT_EQ(run({"define", "password", "cy", "stored"}).exit_code, 0);
  dir.write("boxes.ctl",
            "file: ann.txt USERID(ann) PASSWORD(pa)\nfile: bob.txt USERID(bob) PASSWORD(pb) MN(1)\n"
            "file: cy.txt USERID(cy)\n");
  auto r = run({"email", "retrieve", "host(127.0.0.1)", port, "controlfile(boxes.ctl)"});
  EXPECT_EQ(r.exit_code, 2 + 1 + 2) << r.out << r.err;
  EXPECT_EQ(r.out.find("Please enter"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("Please enter"), std::string::npos) << r.err;
  EXPECT_NE(dir.read("bob.txt").find("Subject: Number 1"), std::string::npos);
  EXPECT_NE(dir.read("cy.txt").find("Subject: Number 2"), std::string::npos);
  r = run({"email", "mw", "host(127.0.0.1)", port, "controlfile(boxes.ctl)"});
  EXPECT_EQ(r.exit_code, 2 + 2 + 2) << r.out << r.err;
  EXPECT_NE(r.out.find("Counting Mail [3 of 3]...cy"), std::string::npos) << r.out;
  dir.write("del.ctl", "file: - USERID(bob) PASSWORD(pb) MN(2)\n");
  r = run({"email", "delete", "host(127.0.0.1)", port, "controlfile(del.ctl)", "mn(1)"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<std::string> logons;
  for (const std::string& c : server.received())
    if (c.rfind("user ", 0) == 0 || c.rfind("pass ", 0) == 0) logons.push_back(c);
  const std::vector<std::string> each = {"user ann", "pass pa", "user bob", "pass pb", "user cy", "pass stored"};
  std::vector<std::string> want = each;
  want.insert(want.end(), each.begin(), each.end());
  want.insert(want.end(), {"user bob", "pass pb"});
  EXPECT_EQ(logons, want);

  // A record whose user has no password anywhere: its prompt meets the
  // end of input, that record fails (2) and the others still run.
  dir.write("some.ctl", "file: dan.txt USERID(dan)\nfile: ann2.txt USERID(ann) PASSWORD(pa)\n");
  r = run({"email", "retrieve", "host(127.0.0.1)", port, "controlfile(some.ctl)"});
  EXPECT_EQ(r.exit_code, 256 - 2) << r.out << r.err;
  EXPECT_NE(r.out.find("Please enter your POP3 password:\n"), std::string::npos) << r.out;
  EXPECT_FALSE(dir.exists("dan.txt"));
  EXPECT_NE(dir.read("ann2.txt").find("Subject: Number 1"), std::string::npos);

  // Every DELETE record names its messages: nothing is asked up front.
  dir.write("del2.ctl", "file: - USERID(ann) PASSWORD(pa) MN(1)\n");
  r = run({"email", "delete", "host(127.0.0.1)", port, "controlfile(del2.ctl)"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Please specify"), std::string::npos) << r.out;
  expect_played(server);
}

TEST_F(MailE2E, SenderTextNeverPullsAProfileValueIntoTheMailFile) {
  ASSERT_EQ(run({"define", "variable", "secret", "topsecret"}).exit_code, 0);
  const Pop3Box box({"From: &secret\r\nSubject: x\r\n\r\nbody\r\n"});
  Peer server(box.logon("me", "pw") + box.stat() + box.retr(1) + box.quit());
  auto args = pop3_args("retrieve", server.port());
  args.insert(args.end(), {"localfile(mbox)", "separator(unix)"});
  EXPECT_EQ(run(args).exit_code, 1);
  std::string got = dir.read("mbox");
  EXPECT_EQ(got.rfind("From &secret ", 0), 0u) << got;
  EXPECT_EQ(got.substr(got.find('\n')), "\nFrom: &secret\nSubject: x\n\nbody\n\n");
  EXPECT_EQ(got.find("topsecret"), std::string::npos);
  expect_played(server);
}

// ---------------------------------------------------------------- locks

// A mail reader's lock on the mail file: fcntl on the file, or a dot-lock
// beside it whose holder lives. A second run waits its bounded time, then
// fails with its own code, having fetched nothing; a dot-lock its holder
// left behind is taken over.
TEST_F(MailE2E, LockedMailFileWaitsThenFails) {
  // Only the run that takes over a stale dot-lock connects.
  const Pop3Box box({message(1, "one\r\n")});
  Peer server(box.logon("me", "pw") + box.stat() + box.retr(1) + box.dele(1) + box.quit());
  dir.write("mail.txt", "old mail\r\n");
  auto args = pop3_args("retrieve", server.port());
  args.insert(args.end(), {"localfile(mail.txt)", "delete(y)"});
  const std::string busy = "The mail file mail.txt is locked by another program; nothing was retrieved.";
  {
    // As mail readers lock: a classic fcntl lock, the whole file.
    int fd = ::open(dir.file("mail.txt").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
    auto started = std::chrono::steady_clock::now();
    auto r = run(args, true);  // the 30 s wait scaled to 0.3 s
    auto waited = std::chrono::steady_clock::now() - started;
    ::close(fd);
    EXPECT_EQ(r.exit_code, 256 - 202) << r.out;
    EXPECT_NE(r.out.find(busy), std::string::npos) << r.out;
    EXPECT_GE(waited, std::chrono::milliseconds(250)) << "it waited first";
  }
  {
    dir.write("mail.txt.lock", std::to_string(::getpid()) + "\n");
    auto r = run(args, true);
    EXPECT_EQ(r.exit_code, 256 - 202) << r.out;
    EXPECT_NE(r.out.find(busy), std::string::npos) << r.out;
    EXPECT_EQ(dir.read("mail.txt.lock"), std::to_string(::getpid()) + "\n") << "another's dot-lock stays";
  }
  EXPECT_TRUE(server.received().empty()) << "nothing was fetched";
  EXPECT_EQ(dir.read("mail.txt"), "old mail\r\n");
  // A holder that is gone, or one that has not refreshed its dot-lock for
  // more than five minutes: the dot-lock is stale.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  dir.write("mail.txt.lock", std::to_string(gone) + "\n");
  auto r = run(args, true);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_FALSE(dir.exists("mail.txt.lock")) << "the dot-lock goes with the run";
  EXPECT_NE(dir.read("mail.txt").find("Subject: Number 1"), std::string::npos);
  dir.write("mail.txt.lock", std::to_string(::getpid()) + "\n");
  const timespec old_times[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("mail.txt.lock").c_str(), old_times, 0), 0);
  expect_played(server);
  const Pop3Box third({message(3, "three\r\n")});
  Peer after_stale(third.logon("me", "pw") + third.stat() + third.retr(1) + third.quit());
  auto stale_args = pop3_args("retrieve", after_stale.port());
  stale_args.push_back("localfile(mail.txt)");
  r = run(stale_args, true);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_FALSE(dir.exists("mail.txt.lock"));
  // A lock released while the run waits: the run goes on.
  expect_played(after_stale);
  const Pop3Box second({message(2, "two\r\n")});
  Peer next(second.logon("me", "pw") + second.stat() + second.retr(1) + second.quit());
  args = pop3_args("retrieve", next.port());
  args.push_back("localfile(mail.txt)");
  int fd = ::open(dir.file("mail.txt").c_str(), O_RDWR | O_CLOEXEC);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
  std::thread release([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(fd);
  });
  r = run(args);
  release.join();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(dir.read("mail.txt").find("Subject: Number 2"), std::string::npos);
  expect_played(next);
}

// The record of retrieved ids, locked for its account: a second run of the
// account waits, then fails before anything is sent.
TEST_F(MailE2E, RecordInUseByAnotherRunOfTheAccount) {
  // The second run, with the record free again, is the one that connects.
  const Pop3Box box({message(1, "one\r\n")});
  Peer server(box.logon("me", "pw") + box.stat() + box.uidl() + box.retr(1) + box.quit());
  dir.write(".Maildir.uidl.lock", "");
  int fd = ::open(dir.file(".Maildir.uidl.lock").c_str(), O_RDWR | O_CLOEXEC);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);  // every account's byte
  auto args = pop3_args("retrieve", server.port());
  args.insert(args.end(), {"localfile(Maildir/)", "newonly(y)"});
  auto r = run(args, true);
  ::close(fd);
  EXPECT_EQ(r.exit_code, 256 - 202) << r.out;
  EXPECT_NE(r.out.find("The record of retrieved mail .Maildir.uidl is in use by another run of me@127.0.0.1; "
                       "nothing was retrieved."),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(server.received().empty());
  r = run(args);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  expect_played(server);
}

// Two retrievals at once into one mail file (and one record of ids): every
// message of both servers is in it exactly once, and nothing is deleted
// that is not stored. Twice the same account (an overlapping cron job)
// fetches each message once in all.
TEST_F(MailE2E, ConcurrentRetrievalsIntoOneMailFile) {
  auto subjects_in = [&](const std::string& kind, const std::string& path, const std::string& out) {
    std::map<std::string, int> seen;
    for (const auto& m : test::readback_messages(kind, path, out, nullptr)) ++seen[m.substr(9, m.find('\n') - 9)];
    return seen;
  };
  // Every message of the account, each deleted; responses in small pieces,
  // slow enough for the runs to meet.
  auto all_of = [](const std::string& server, const char* user) {
    const Pop3Box box(
        [&] {
          std::vector<std::string> m;
          for (int i = 1; i <= 20; ++i)
            m.push_back("Subject: " + server + "-" + std::to_string(i) + "\r\n\r\n" + std::string(500, 'x') + "\r\n");
          return m;
        }(),
        true);
    std::string s = box.logon(user, "pw") + box.stat() + box.uidl() + box.capa(false);
    for (int n = 1; n <= 20; ++n) s += box.retr(n);
    for (int n = 1; n <= 20; ++n) s += box.dele(n);
    return s + box.quit();
  };
  struct Case {
    const char* local;
    const char* kind;
    bool same_account;
  } cases[] = {{"inbox", "mbox", false}, {"Maildir/", "maildir", false}, {"inbox2", "mbox", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    // The same account twice: the mailbox is empty for the run served second.
    Peer a(all_of("a", "ann") + (c.same_account ? "A: accept\n" + Pop3Box({}).logon("ann", "pw") +
                                                     "C: stat\nR: +OK 0 0\nC: quit\nR: +OK bye\n"
                                               : ""));
    Peer b(c.same_account ? "N: 100000" : all_of("b", "bob"));
    auto args_for = [&](Peer& server, const char* user) {
      std::vector<std::string> args = {"email", "retrieve", "host(127.0.0.1)", "port(" + std::to_string(server.port()) + ")",
                                       std::string("userid(") + user + ")", "password(pw)",
                                       std::string("localfile(") + c.local + ")", "separator(unix)", "newonly(y)",
                                       "delete(y)"};
      return args;
    };
    program(false);
    RunResult first, second;
    std::thread t1([&] { first = run(args_for(a, "ann")); });
    std::thread t2([&] { second = run(args_for(c.same_account ? a : b, c.same_account ? "ann" : "bob")); });
    t1.join();
    t2.join();
    expect_played(a);
    expect_played(b);
    auto seen = subjects_in(c.kind, dir.file(c.local), dir.file(std::string("out-") + std::to_string(&c - cases)));
    if (c.same_account) {
      // One run fetched all twenty, the other found the mailbox empty (or
      // nothing new).
      EXPECT_EQ(first.exit_code + second.exit_code, 20 + 56) << first.out << second.out;
      EXPECT_EQ(seen.size(), 20u);
    } else {
      EXPECT_EQ(first.exit_code, 20) << first.out;
      EXPECT_EQ(second.exit_code, 20) << second.out;
      EXPECT_EQ(seen.size(), 40u);
      // Both accounts' ids, whichever run rewrote the record last.
      const std::string state = dir.read(std::string(".") + (c.local[0] == 'M' ? "Maildir" : c.local) + ".uidl");
      for (const char* account : {"ann@127.0.0.1 ", "bob@127.0.0.1 "}) {
        std::size_t lines = 0;
        for (const auto& line : test::lines_of(state)) lines += line.rfind(account, 0) == 0;
        EXPECT_EQ(lines, 20u) << account << "\n" << state;
      }
    }
    for (const auto& [subject, times] : seen) EXPECT_EQ(times, 1) << subject;
  }
}

// ---------------------------------------------------------------- bounds

// Peak resident memory of a run of the program, in KiB, as GNU time sees
// it: measured in a small parent, so none of the test's own memory counts.
long peak_kib(const std::string& program, std::vector<std::string> args, const std::string& cwd, int& exit_code,
              std::string* out = nullptr) {
  const std::string report = cwd + "/peak.kib";
  args.insert(args.begin(), {"-f", "%M", "-o", report, program});
  RunOptions o;
  o.cwd = cwd;
  o.limit_ms = 120000;
  RunResult r = test::run_program("/usr/bin/time", args, o);
  exit_code = r.exit_code;
  if (out) *out = r.out;
  // The figure is the last line (a failing command's status comes first).
  const std::vector<std::string> lines = test::lines_of(test::read_file(report));
  return lines.empty() ? 0 : std::stol("0" + lines.back());
}

// A mailbox of a million messages with the longest unique ids: the listing
// is held within 64 MiB. A sanitizer's own memory (what the program takes
// to print its version) is not the program's.
TEST_F(MailE2E, AMillionUniqueIdsStayWithinTheirMemory) {
  if (::access("/usr/bin/time", X_OK) != 0) GTEST_SKIP() << "needs GNU time (scripts/install-deps.sh)";
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow memory is several times the program's own: the bound is checked in "
                  "the plain and AddressSanitizer builds";
#endif
  constexpr int kCount = 1000000;
  std::string listing;
  listing.reserve(static_cast<std::size_t>(kCount) * 78);
  for (int n = 1; n <= kCount; ++n) {
    std::string number = std::to_string(n);
    listing.append(number).push_back(' ');
    listing.append(number).append(std::string(70 - number.size(), 'u')).append("\r\n");
  }
  // A million ids listed, then every message refused.
  const Pop3Box box({message(1, "one\r\n")});
  Peer server(box.logon("me", "pw") + "C: stat\nR: +OK 1000000 68000000\nC: UIDL\n" +
              box.bytes("+OK unique ids\r\n" + listing + ".\r\n") + box.capa(false) +
              "C: RETR 1\nR: -ERR no such message\nC: RETR 2\nR: -ERR no such message\n"
              "C: RETR 3\nR: -ERR no such message\n" + box.quit());
  auto args = pop3_args("retrieve", server.port());
  args.insert(args.end(), {"localfile(mail.txt)", "newonly(y)"});
  // ASan's quarantine would keep every freed block: without it the
  // sanitized program's memory is its own.
  ::setenv("ASAN_OPTIONS", "quarantine_size_mb=0:malloc_context_size=0:detect_leaks=0", 1);
  int code = 0, base_code = 0;
  std::string out;
  const long peak = peak_kib(program(false), args, dir.path(), code, &out);
  const long base = peak_kib(program(false), {"--version"}, dir.path(), base_code);
  ::unsetenv("ASAN_OPTIONS");
  EXPECT_EQ(code, 256 - 192) << out;
  EXPECT_NE(out.find("3 messages in a row were refused"), std::string::npos) << out;
  ASSERT_GT(peak, 0);
  std::fprintf(stderr, "peak resident memory: %ld KiB; the program alone: %ld KiB\n", peak, base);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(peak - base, 64 * 1024 - 8 * 1024) << "KiB beyond the sanitized program's own";
#else
  EXPECT_LE(peak, 64 * 1024) << "KiB";
#endif
}

// ---------------------------------------------------------------- local files

bool poll_until(const std::function<bool()>& ready, int limit_ms = 10000) {
  for (int waited = 0; waited < limit_ms; waited += 10) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

std::size_t entries_in(const std::string& directory) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(directory.c_str())) {
    while (dirent* e = ::readdir(d)) n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    ::closedir(d);
  }
  return n;
}

// An interrupt in the middle of a message leaves nothing of it in the
// Maildir: the file in tmp/ goes, new/ never saw it.
TEST_F(MailE2E, InterruptedMaildirDeliveryLeavesNothing) {
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "line " + std::to_string(i) + " of a message that never ends\r\n";
  // The message stops in the middle until the run is interrupted.
  const Pop3Box box({message(1, body)});
  const std::string wire = box.response(1);
  Peer server(box.logon("me", "pw") + box.stat() + "C: RETR 1\n" + box.bytes(wire.substr(0, wire.size() / 2)) +
              "W: 20000\n");
  std::vector<std::string> args = pop3_args("retrieve", server.port());
  args.push_back("localfile(Maildir/)");
  args.insert(args.begin(), program(false));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 || ::chdir(dir.path().c_str()) != 0)
      ::_exit(120);
    ::execv(argv[0], argv.data());
    ::_exit(121);
  }
  ASSERT_GT(pid, 0);
  const bool started = poll_until([&] { return entries_in(dir.file("Maildir/tmp")) == 1; });
  ::kill(pid, SIGTERM);
  int status = 0;
  const bool ended = poll_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(started) << "the message never reached tmp/";
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(entries_in(dir.file("Maildir/tmp")), 0u);
  EXPECT_EQ(entries_in(dir.file("Maildir/new")), 0u);
  expect_played(server);
}

// In a sticky world-writable directory, a link another user planted in
// place of a Maildir or of the new-mail record is never followed: the run
// ends before anything is sent, and the caller's files are untouched.
TEST_F(MailE2E, LinksPlantedByAnotherUserAreRefused) {
  OtherUser other;
  if (!other.available) GTEST_SKIP() << "needs root and the user nobody, to make a link as another user";
  const std::string shared = dir.file("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(dir.file("private").c_str(), 0700), 0);
  for (const char* sub : {"private/Maildir", "private/Maildir/cur", "private/Maildir/new", "private/Maildir/tmp"})
    ASSERT_EQ(::mkdir(dir.file(sub).c_str(), 0700), 0);
  dir.write("private/state", "me@127.0.0.1 kept\n");
  ASSERT_TRUE(other.link(shared, dir.file("private/Maildir"), "box"));
  ASSERT_TRUE(other.link(shared, dir.file("private/state"), ".inbox.uidl"));
  Peer server("N: 100000");
  struct Case {
    const char* local;
    const char* extra;
  } cases[] = {{"shared/box/", "mn(1)"}, {"shared/inbox", "newonly(y)"}};
  for (const auto& c : cases) {
    auto args = pop3_args("retrieve", server.port());
    args.push_back(std::string("localfile(") + c.local + ")");
    args.push_back(c.extra);
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 256 - 77) << r.out;
    EXPECT_NE(r.out.find("Refusing to follow the link shared/"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(owned by another user)."), std::string::npos) << r.out;
  }
  expect_played(server);
  EXPECT_TRUE(server.received().empty());
  EXPECT_EQ(entries_in(dir.file("private/Maildir/new")), 0u);
  EXPECT_EQ(dir.read("private/state"), "me@127.0.0.1 kept\n");
  EXPECT_FALSE(dir.exists("shared/inbox"));
}

// A file-size limit (RLIMIT_FSIZE, its signal ignored) is a local write
// failure like a full disk: the message that does not fit is undone, its
// temporary goes, it stays on the server, and an old record stays whole.
TEST_F(MailE2E, FileSizeLimitIsALocalWriteFailure) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit (util-linux)";
  const std::string big(10000, 'b');
  auto limited = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=4096 -- \"$0\" \"$@\"", program(false)});
    RunOptions o;
    o.cwd = dir.path();
    return test::run_program("/bin/sh", args, o);
  };
  {
    dir.write("mail.txt", "old mail\r\n");
    // Message 2 stays on the server.
    const Pop3Box box({message(1, "small\r\n"), message(2, big + "\r\n")});
    Peer server(box.logon("me", "pw") + box.stat() + box.capa(false) + box.retr(1) + box.retr(2) + box.dele(1) +
                box.quit());
    auto args = pop3_args("retrieve", server.port());
    args.insert(args.end(), {"localfile(mail.txt)", "separator(----)", "delete(y)"});
    auto r = limited(args);
    EXPECT_EQ(r.exit_code, 256 - 201) << r.out << r.err;
    EXPECT_NE(r.out.find("Error writing message text to local file."), std::string::npos) << r.out;
    expect_played(server);
    EXPECT_EQ(dir.read("mail.txt"), "old mail\r\n----\r\n" + message(1, "small\r\n"));
  }
  {
    const Pop3Box box({message(1, "small\r\n"), message(2, big + "\r\n")});
    Peer server(box.logon("me", "pw") + box.stat() + box.capa(false) + box.retr(1) + box.retr(2) + box.dele(1) +
                box.quit());
    auto args = pop3_args("retrieve", server.port());
    args.insert(args.end(), {"localfile(Maildir/)", "delete(y)"});
    auto r = limited(args);
    EXPECT_EQ(r.exit_code, 256 - 201) << r.out << r.err;
    expect_played(server);
    EXPECT_EQ(entries_in(dir.file("Maildir/new")), 1u);
    EXPECT_EQ(entries_in(dir.file("Maildir/tmp")), 0u) << "no temporary left";
  }
  {
    std::string record;
    for (int i = 0; i < 200; ++i) record += "other@pop.example uid-of-another-mailbox-" + std::to_string(i) + "\n";
    dir.write(".box.txt.uidl", record);
    const Pop3Box box({message(1, "small\r\n")});
    Peer server(box.logon("me", "pw") + box.stat() + box.uidl() + box.retr(1) + box.quit());
    auto args = pop3_args("retrieve", server.port());
    args.insert(args.end(), {"localfile(box.txt)", "newonly(y)"});
    auto r = limited(args);
    EXPECT_EQ(r.exit_code, 256 - 77) << r.out << r.err;
    EXPECT_NE(r.out.find("Error writing local file (.box.txt.uidl)."), std::string::npos) << r.out;
    EXPECT_EQ(dir.read(".box.txt.uidl"), record) << "the old record stays whole";
    std::size_t temporaries = 0;
    if (DIR* d = ::opendir(dir.path().c_str())) {
      while (dirent* e = ::readdir(d)) temporaries += std::string(e->d_name).rfind(".box.txt.uidl.", 0) == 0 &&
                                                     std::string(e->d_name) != ".box.txt.uidl.lock";
      ::closedir(d);
    }
    EXPECT_EQ(temporaries, 0u);
  }
}

}  // namespace
}  // namespace brimlet
