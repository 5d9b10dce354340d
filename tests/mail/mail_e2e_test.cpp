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
#include <thread>

#include "harness/other_user.h"
#include "mail_fakes.h"

namespace brimlet {
namespace {

using test::FakePop3;
using test::FakeSmtp;
using test::OtherUser;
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
  FakeSmtp server;
  auto r = run({"email", "send", "host(127.0.0.1)", "port(" + std::to_string(server.port()) + ")",
                "from(me@here.example)", "to(rcpt.txt)", "subject(Hello)", "notetext(.just a dot line)"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  server.stop();
  auto cmds = server.commands();
  EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](auto& c) { return c.rfind("RCPT TO:<", 0) == 0; }), 3);
  ASSERT_EQ(server.messages().size(), 1u);
  EXPECT_NE(server.messages()[0].find("To: a@one.example, B <b@two.example>, c@three.example (C)\r\n"),
            std::string::npos);
  EXPECT_NE(server.messages()[0].find("\r\n\r\n..just a dot line\r\n"), std::string::npos);
  // A progress line: on the console's error stream, never in the output.
  EXPECT_NE(r.err.find("Message was sent successfully."), std::string::npos);
  EXPECT_EQ(r.out.find("Message was sent successfully."), std::string::npos);
}

TEST_F(MailE2E, SendRefusedForWantOfTlsHintsAtTheKeyword) {
  FakeSmtp server([](const std::string& line, int) {
    return line.rfind("MAIL FROM", 0) == 0 ? std::string("530 5.7.0 Must issue a STARTTLS command first\r\n")
                                           : std::string();
  });
  auto r = run({"email", "send", "host(127.0.0.1)", "port(" + std::to_string(server.port()) + ")",
                "from(me@here.example)", "to(you@there.example)", "subject(Hi)", "notetext(text)", "mf=none"});
  EXPECT_EQ(r.exit_code, 150);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "SMTP error: 530 5.7.0 Must issue a STARTTLS command first\n"
                   "Hint: the server wants TLS: try TLS(yes).\n");
}

TEST_F(MailE2E, RetrieveEndsWithTheNumberOfMessages) {
  FakePop3 server({message(1, "one\r\n"), message(2, "two\r\n"), message(3, "three\r\n")});
  auto args = pop3_args("retrieve", server.port());
  args.push_back("localfile(inbox.txt)");
  auto r = run(args);
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_NE(dir.read("inbox.txt").find("Message [3 of 3] =-=-=-=-=-=-\r\nFrom: s3@x.example"), std::string::npos);
  r = run(pop3_args("mw", server.port()));
  EXPECT_EQ(r.exit_code, 3) << r.out;
  EXPECT_NE(r.out.find("[3] Mail messages are waiting, totalling 0k in size."), std::string::npos) << r.out;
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
  FakePop3 server({message(1, "one\r\n..dotted\r\n"), message(2, binary)});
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
}

TEST_F(MailE2E, FailuresEndWithTheNegatedCode) {
  FakePop3 server({message(1, "one\r\n")}, [] {
    FakePop3::Options o;
    o.pass_reply = "-ERR wrong";
    return o;
  }());
  auto args = pop3_args("retrieve", server.port());
  args.push_back("localfile(inbox.txt)");
  EXPECT_EQ(run(args).exit_code, 256 - 181);
  args = pop3_args("delete", server.port());
  args.push_back("mn(1)");
  EXPECT_EQ(run(args).exit_code, 181);
  EXPECT_FALSE(dir.exists("inbox.txt"));
}

TEST_F(MailE2E, ControlFileRecordsFetchIntoTheirOwnFiles) {
  FakePop3 server({message(1, "one\r\n"), message(2, "two\r\n")});
  dir.write("get.ctl", "file: \"my box.txt\" USERID(x) mn(2)\nfile:\nfile: plain.txt\n");
  auto r = run({"email", "retrieve", "host(127.0.0.1)", "port(" + std::to_string(server.port()) + ")",
                "userid(me)", "password(pw)", "controlfile(get.ctl)"});
  // The record that is not formatted correctly fails the run (5, negated as
  // a counting command's failure); the others still run.
  EXPECT_EQ(r.exit_code, 256 - 5) << r.out << r.err;
  server.stop();
  EXPECT_NE(dir.read("my box.txt").find("Subject: Number 2"), std::string::npos);
  EXPECT_EQ(dir.read("my box.txt").find("Subject: Number 1"), std::string::npos);
  EXPECT_NE(dir.read("plain.txt").find("Subject: Number 1"), std::string::npos);
  EXPECT_NE(r.out.find("Retrieving Mail [1 of 3]...x -> my box.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Control file record [2] is not formatted correctly."), std::string::npos);
  auto cmds = server.commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "user x"), cmds.end());

  // Every record well formed: the count of all their messages.
  FakePop3 again({message(1, "one\r\n"), message(2, "two\r\n")});
  dir.write("good.ctl", "file: a.txt mn(2)\nfile: b.txt\n");
  r = run({"email", "retrieve", "host(127.0.0.1)", "port(" + std::to_string(again.port()) + ")", "userid(me)",
           "password(pw)", "controlfile(good.ctl)"});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
}

// Each record logs on as it says, or with the password the profile keeps
// for its user: nothing is asked, so a run without input (cron) never stops
// at a prompt. MAILWAITING and DELETE run their records too.
TEST_F(MailE2E, ControlFileRecordsLogOnAsTheySay) {
  FakePop3 server({message(1, "one\r\n"), message(2, "two\r\n")});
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
  EXPECT_EQ(server.mailbox().size(), 1u);
  std::vector<std::string> logons;
  for (const std::string& c : server.commands())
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
}

TEST_F(MailE2E, SenderTextNeverPullsAProfileValueIntoTheMailFile) {
  ASSERT_EQ(run({"define", "variable", "secret", "topsecret"}).exit_code, 0);
  FakePop3 server({"From: &secret\r\nSubject: x\r\n\r\nbody\r\n"});
  auto args = pop3_args("retrieve", server.port());
  args.insert(args.end(), {"localfile(mbox)", "separator(unix)"});
  EXPECT_EQ(run(args).exit_code, 1);
  std::string got = dir.read("mbox");
  EXPECT_EQ(got.rfind("From &secret ", 0), 0u) << got;
  EXPECT_EQ(got.substr(got.find('\n')), "\nFrom: &secret\nSubject: x\n\nbody\n\n");
  EXPECT_EQ(got.find("topsecret"), std::string::npos);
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
  FakePop3::Options options;
  options.stall_message = 1;
  FakePop3 server({message(1, body)}, options);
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
  EXPECT_EQ(server.mailbox().size(), 1u);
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
  FakePop3 server({message(1, "one\r\n")});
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
  server.stop();
  EXPECT_TRUE(server.commands().empty());
  EXPECT_EQ(entries_in(dir.file("private/Maildir/new")), 0u);
  EXPECT_EQ(dir.read("private/state"), "me@127.0.0.1 kept\n");
  EXPECT_FALSE(dir.exists("shared/inbox"));
}

}  // namespace
}  // namespace brimlet
