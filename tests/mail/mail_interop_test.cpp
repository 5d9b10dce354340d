// The program against real mail servers from Debian packages: aiosmtpd
// (stores what it receives) and dovecot's POP3 server (a scratch setup with
// a Maildir restored from a fixture for each test). When a server is
// missing the tests skip locally and fail under CI.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "harness/harness.h"
#include "harness/test_ca.h"
#include "mail_checks.h"
#include "readback.h"

// Runs the installed program against live SMTP and POP3 servers and checks its exit code, its
// output, the files it writes and what the server stored or kept. Daemon owns one server process;
// Dovecot and Submission wrap a Daemon with a scratch directory and a port, and their start()
// returns true only once the server greets or has written its "ready" file. A test first checks
// that the server is installed, then starts it, builds an argument list and calls run(), which
// works in the test's own directory. Both sides are then compared with text derived from the same
// fixtures.
extern char** environ;

namespace brimlet {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// A macro rather than a function, because FAIL and GTEST_SKIP return from the function they stand
// in: inside a helper they would end the helper and the test would go on. CI counts as set with
// any value, even an empty one.
#define REQUIRE_SERVER(ok, what)                                        \
  do {                                                                  \
    if (!(ok)) {                                                        \
      if (std::getenv("CI")) FAIL() << what << " is missing";           \
      GTEST_SKIP() << what << " is missing";                            \
    }                                                                   \
  } while (0)

// A server process of the test: started with a pipe on its standard input
// (closing it asks a script to end), stopped by its own pid.
class Daemon {
 public:
  // Returns true when the process was spawned, which does not yet mean that it serves; callers
  // follow with wait_for(). args[0] must be a full path, since posix_spawn does not search PATH.
  bool start(const std::vector<std::string>& args, const std::string& log) {
    int in[2];
    if (::pipe(in) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    // The child must not keep the write end of its own standard input, or it would never see end
    // of file when stop() closes the parent's copy.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Standard error joins standard output in the log; this has to come after descriptor 1 is
    // opened on it.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // argv needs writable char pointers, so they point into this copy, which has to outlive the
    // spawn call. The vector is not changed once the pointers are taken.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    // Kept even when the spawn failed, so that stop() closes it in either case.
    stdin_ = in[1];
    // posix_spawn leaves the pid unspecified on failure; -1 tells stop() that there is nothing to
    // signal.
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  // Closes the pipe, sends SIGTERM and then polls for the exit, so the child is reaped here.
  // Calling it again does nothing, as both members are reset; the destructor relies on that.
  void stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    // This guard matters: kill() with pid -1 would signal every process the user may signal, and
    // the tests may run as root.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // At most 400 polls 10 ms apart, about 4 s. SIGKILL goes out at poll 300, about 3 s in, which
    // leaves about 1 s to reap the process.
    for (int i = 0; i < 400; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      if (i == 300) ::kill(pid_, SIGKILL);
      ::usleep(10000);
    }
    pid_ = -1;
  }
  ~Daemon() { stop(); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

using test::free_port;

// Polls up to 500 times with 20 ms between, so about 10 s plus the time ready() itself takes.
// False means the condition never held at a poll.
bool wait_for(const std::function<bool()>& ready) {
  for (int i = 0; i < 500; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// True when the port accepts a connection and its first line starts with "+OK", the positive POP3
// greeting. An open port alone would not show that the server is ready to talk.
bool greets(int port) {
  int fd = test::connect_loopback(port, 100);
  if (fd < 0) return false;
  test::Conn c(fd);
  std::string line;
  return c.read_line(line, 2000) && line.rfind("+OK", 0) == 0;
}

// Puts a CR before every LF without looking at what precedes it, so the input must have bare LF
// ends: "a\r\n" would become "a\r\r\n".
std::string crlf(const std::string& lf_text) {
  std::string out;
  for (char ch : lf_text) {
    if (ch == '\n') out.push_back('\r');
    out.push_back(ch);
  }
  return out;
}

// Element i is message i + 1. The first has a Date for the mbox "From " line, an X-Spam header
// that a headers-only run must drop, and a body line starting with "From ". The second has a
// folded To header and lines that need dot stuffing. The third has one line of 100000 bytes.
const std::string kFixture[3] = {
    "From: Ann <ann@x.example>\nTo: me@y.example\nSubject: First\nDate: Tue, 22 Dec 2026 10:00:00 +0000\n"
    "Message-ID: <1@x.example>\nX-Spam: no\n\nHello.\nFrom the desk of Ann\nBye.\n",
    "From: Bob <bob@x.example>\nTo: me@y.example,\n  other@y.example\nSubject: Second\n\n"
    "Lines with dots:\n.\n.hidden\n..double\nend\n",
    "From: Cy <cy@x.example>\nTo: me@y.example\nSubject: Third\n\n" + std::string(100000, 'c') + "\nlast\n",
};

class Dovecot {
 public:
  // Root is needed because deliver() gives the mail files to another user, which only root may do.
  bool available() {
    return ::geteuid() == 0 && fs::exists("/usr/sbin/dovecot") && ::system("id nobody >/dev/null 2>&1") == 0;
  }
  // With `tls`, STLS on port() and POP3S on pop3s_port(), with the test
  // CA's certificate for localhost and 127.0.0.1.
  bool start(bool tls = false) {
    port_ = free_port();
    std::string script = std::string(BRIMLET_SOURCE_DIR) + "/tests/mail/dovecot_scratch.sh";
    std::vector<std::string> args = {script, dir_.path(), std::to_string(port_)};
    // The script takes its arguments by position, so the user and password have to come before the
    // certificate, the key and the second port. They are the same pair that pop3() logs in with.
    if (tls) {
      pop3s_port_ = free_port();
      const test::TestCa& ca = test::TestCa::get();
      args.insert(args.end(), {"me", "pw", ca.server().cert, ca.server().key, std::to_string(pop3s_port_)});
    }
    auto r = test::run_program("/bin/bash", args, {});
    if (r.exit_code != 0) return false;
    // Names run from 1000000001 to 1000000003, so the digit after the nine-character prefix is the
    // message number that mailbox() reads back. All three are in place before the server starts.
    for (int i = 0; i < 3; ++i)
      if (!deliver("100000000" + std::to_string(i + 1) + ".M1P1.fixture", kFixture[i])) return false;
    // -F keeps dovecot in the foreground, so the pid Daemon holds is the server's own and stop()
    // reaches it.
    if (!daemon_.start({"/usr/sbin/dovecot", "-F", "-c", dir_.file("dovecot.conf")}, dir_.file("daemon.log")))
      return false;
    return wait_for([this] { return greets(port_); });
  }
  // New mail in the Maildir the server reads.
  bool deliver(const std::string& name, const std::string& text) {
    std::string path = dir_.file("mail/me/new/" + name);
    test::write_file(path, text);
    // The test writes the file as root; 65534 is the user and group id of nobody and nogroup on
    // Debian.
    return ::chown(path.c_str(), 65534, 65534) == 0;
  }
  int pop3s_port() const { return pop3s_port_; }
  // The messages left in the mailbox, by their fixture number.
  std::vector<int> mailbox() {
    std::vector<int> left;
    // A Maildir server moves messages from new to cur once it has seen them and may append flags
    // to the name, so both directories are read and only the start of the name is matched.
    for (const char* sub : {"new", "cur"})
      for (auto& e : fs::directory_iterator(dir_.file(std::string("mail/me/") + sub))) {
        std::string name = e.path().filename().string();
        if (name.rfind("100000000", 0) == 0) left.push_back(name[9] - '0');
      }
    // Directory order is unspecified; sorting lets tests compare with a fixed list.
    std::sort(left.begin(), left.end());
    return left;
  }
  int port() const { return port_; }

 private:
  // Declared before daemon_, so it is destroyed after it: the server is stopped while its
  // directory object still exists.
  ScratchDir dir_;
  Daemon daemon_;
  int port_ = 0;
  int pop3s_port_ = 0;
};

// googletest makes a new object of this class for each test, so no test sees another's files or
// installed copy.
class MailInterop : public ::testing::Test {
 protected:
  test::RunResult run(std::vector<std::string> args) {
    // Installed at the first run and reused for the later runs of the same test.
    if (program_.empty()) program_ = work.install_program(false);
    test::RunOptions o;
    // Relative names in the arguments, such as localfile(inbox.txt), therefore land in work, where
    // the tests read them.
    o.cwd = work.path();
    return test::run_program(program_, args, o);
  }
  // The order matters: NewOnlyGetsEachMessageOnce replaces element 5, the password, to make a
  // login fail.
  std::vector<std::string> pop3(const std::string& sub, int port) {
    return {"email", sub, "host(127.0.0.1)", "port(" + std::to_string(port) + ")", "userid(me)", "password(pw)"};
  }
  ScratchDir work;
  std::string program_;
};

TEST_F(MailInterop, SentMessageArrivesByteForByte) {
  bool have = fs::exists("/usr/bin/python3") &&
              ::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") == 0;
  REQUIRE_SERVER(have, "python3-aiosmtpd");
  ScratchDir store;
  int port = free_port();
  Daemon smtp;
  ASSERT_TRUE(smtp.start({"/usr/bin/python3", std::string(BRIMLET_SOURCE_DIR) + "/tests/mail/smtp_store.py",
                          std::to_string(port), store.path()},
                         store.file("server.log")));
  ASSERT_TRUE(wait_for([&] { return store.exists("ready"); })) << store.read("server.log");

  // LF and CR LF ends are mixed on purpose, since all must leave as CR LF. A lone "." would end
  // the message early if it were not stuffed, and ".leading dot" would lose its dot at the server.
  work.write("body.txt", "Dear Bo,\n.\n.leading dot\r\nFrom the start\n\nregards\n");
  work.write("rcpt.txt", "Bo <bo@there.example>\ncy@there.example (Cy)\n");
  auto r = run({"email", "send", "host(127.0.0.1)", "port(" + std::to_string(port) + ")",
                "from(Jo <jo@here.example>)", "to(rcpt.txt)", "subject(Real server)", "notetext(body.txt)"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The message file may appear after the program has exited, so its arrival is waited for.
  ASSERT_TRUE(wait_for([&] { return store.exists("msg1.eml"); }));
  EXPECT_EQ(test::without_added_headers(store.read("msg1.eml")),
            "From: Jo <jo@here.example>\r\nTo: Bo <bo@there.example>, cy@there.example (Cy)\r\n"
            "X-Mailer: Brimlet Version 1.0c\r\nSubject: Real server\r\n\r\n"
            "Dear Bo,\r\n.\r\n.leading dot\r\nFrom the start\r\n\r\nregards\r\n");
  // The envelope holds bare addresses, the sender first, while the To header above keeps the names
  // and comments as rcpt.txt has them.
  EXPECT_EQ(store.read("msg1.env"), "jo@here.example\nbo@there.example\ncy@there.example\n");
}

TEST_F(MailInterop, RetrievesThreeKnownMessages) {
  Dovecot server;
  REQUIRE_SERVER(server.available(), "dovecot-pop3d (run as root)");
  ASSERT_TRUE(server.start());
  auto args = pop3("retrieve", server.port());
  args.push_back("localfile(inbox.txt)");
  args.push_back("separator(----)");
  auto r = run(args);
  // A successful retrieve exits with the number of messages written: 3 here, 1 for the mn(1) run
  // below.
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_EQ(work.read("inbox.txt"), "----\r\n" + crlf(kFixture[0]) + "----\r\n" + crlf(kFixture[1]) + "----\r\n" +
                                        crlf(kFixture[2]));
  // Standard mbox: the "From " line from the sender and the Date header,
  // LF line ends, the "From " body line escaped, an empty line after it.
  args = pop3("retrieve", server.port());
  args.insert(args.end(), {"localfile(unix.txt)", "separator(unix)", "mn(1)"});
  EXPECT_EQ(run(args).exit_code, 1);
  std::string expect = kFixture[0];
  // Replaces the four letters "From" by ">From", the mbox escape that keeps a body line from
  // looking like the start of a message.
  expect.replace(expect.find("From the desk"), 4, ">From");
  EXPECT_EQ(work.read("unix.txt"), "From ann@x.example Tue Dec 22 10:00:00 2026\n" + expect + "\n");
  // Neither run asked for deletion, so all three messages must still be there.
  EXPECT_EQ(server.mailbox(), (std::vector<int>{1, 2, 3}));
}

// LOCALFILE(con) into a pipe: each message after its banner, as dovecot
// sends it (CR LF), and nothing else on standard output; a message with
// every byte value but NUL and the line ends among them.
TEST_F(MailInterop, RetrievesOntoTheConsoleExactly) {
  Dovecot server;
  REQUIRE_SERVER(server.available(), "dovecot-pop3d (run as root)");
  ASSERT_TRUE(server.start());
  std::string binary = "From: Di <di@x.example>\nSubject: Bytes\n\n";
  // CR and LF are left out because crlf() adds the line ends. A break follows 63, 127, 191 and
  // 255, so the LF added after the loop makes an empty last line.
  for (int i = 1; i < 256; ++i) {
    if (i == '\r' || i == '\n') continue;
    binary.push_back(static_cast<char>(i));
    if (i % 64 == 63) binary += "\n";
  }
  binary += "\n";
  ASSERT_TRUE(server.deliver("1000000004.M1P1.fixture", binary));
  auto args = pop3("retrieve", server.port());
  // The banners are expected to show the number in the mailbox and the mailbox total, "[4 of 4]",
  // not a count of the two messages chosen.
  args.insert(args.end(), {"localfile(con)", "mn(2,4)"});
  auto r = run(args);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(r.out == "-=-=-=-=-=-= Message [2 of 4] =-=-=-=-=-=-\r\n" + crlf(kFixture[1]) +
                           "-=-=-=-=-=-= Message [4 of 4] =-=-=-=-=-=-\r\n" + crlf(binary))
      << r.out;
}

TEST_F(MailInterop, RetrievesChosenHeaders) {
  Dovecot server;
  REQUIRE_SERVER(server.available(), "dovecot-pop3d (run as root)");
  ASSERT_TRUE(server.start());
  auto args = pop3("retrieve", server.port());
  // The 12 is expected to come out as byte value 12 in decimal, a form feed, and not as 0x12; a CR
  // LF follows it.
  args.insert(args.end(), {"localfile(heads.txt)", "headers(y)", "separator(hex=12)", "mn(1 2)"});
  auto r = run(args);
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  std::string got = work.read("heads.txt");
  // The "Bytes: " line closes each header block. Its number is not compared, only what stands
  // before it.
  std::size_t bytes = got.find("Bytes: ");
  ASSERT_NE(bytes, std::string::npos) << got;
  std::string first = got.substr(0, bytes);
  EXPECT_EQ(first,
            "\f\r\nFrom: Ann <ann@x.example>\r\nTo: me@y.example\r\nSubject: First\r\n"
            "Date: Tue, 22 Dec 2026 10:00:00 +0000\r\nMessage-ID: <1@x.example>\r\n");
  // The folded To header must keep its line break and both spaces, with "Bytes: " following
  // Subject directly.
  EXPECT_NE(got.find("\f\r\nFrom: Bob <bob@x.example>\r\nTo: me@y.example,\r\n  other@y.example\r\n"
                     "Subject: Second\r\nBytes: "),
            std::string::npos)
      << got;
  EXPECT_EQ(got.find("X-Spam"), std::string::npos);
  EXPECT_EQ(got.find("Hello."), std::string::npos);
}

TEST_F(MailInterop, DeleteAfterRetrieveAndDelete) {
  Dovecot server;
  REQUIRE_SERVER(server.available(), "dovecot-pop3d (run as root)");
  ASSERT_TRUE(server.start());
  // Retrieving message 2 with delete(y) leaves 1 and 3. The next session numbers the mailbox
  // afresh, so mn(1) is still fixture 1 and only fixture 3 remains.
  auto args = pop3("retrieve", server.port());
  args.insert(args.end(), {"localfile(kept.txt)", "mn(2)", "delete(y)"});
  auto r = run(args);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(work.read("kept.txt").find(crlf(kFixture[1])), std::string::npos);
  EXPECT_EQ(server.mailbox(), (std::vector<int>{1, 3}));
  args = pop3("delete", server.port());
  args.push_back("mn(1)");
  // Unlike retrieve, delete exits with 0 on success and not with the number of messages.
  EXPECT_EQ(run(args).exit_code, 0);
  EXPECT_EQ(server.mailbox(), (std::vector<int>{3}));
  r = run(pop3("mailwaiting", server.port()));
  EXPECT_EQ(r.exit_code, 1);
  // Fixture 3 is 100063 bytes with LF ends and has six lines, so 100069 with CR LF; divided by
  // 1024 that is 97.7, shown as 97k.
  EXPECT_NE(r.out.find("[1] Mail message is waiting, totalling 97k in size."), std::string::npos) << r.out;
}

TEST_F(MailInterop, RetrievesOverPop3sAndStls) {
  Dovecot server;
  REQUIRE_SERVER(server.available(), "dovecot-pop3d (run as root)");
  ASSERT_TRUE(server.start(true));
  const std::string ca = "cacert(" + test::TestCa::get().ca_file() + ")";
  struct Case {
    const char* tls;
    // Implicit TLS needs the POP3S port, while tls(yes) starts in clear on the plain port and
    // upgrades with STLS.
    int port;
  } cases[] = {{"tls(implicit)", server.pop3s_port()}, {"tls(yes)", server.port()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tls);
    auto args = pop3("retrieve", c.port);
    // Both cases write tls.txt, so replace(y) is what lets the second one be compared with a
    // single set of messages.
    args.insert(args.end(), {"localfile(tls.txt)", "separator(----)", "replace(y)", c.tls, ca});
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_EQ(work.read("tls.txt"), "----\r\n" + crlf(kFixture[0]) + "----\r\n" + crlf(kFixture[1]) + "----\r\n" +
                                       crlf(kFixture[2]));
  }
  // Without the test CA the server's certificate is not trusted.
  auto args = pop3("mailwaiting", server.pop3s_port());
  args.push_back("tls(implicit)");
  auto r = run(args);
  // An exit status keeps only 8 bits, so a code of -60 is seen as 256 - 60 = 196. The other 256 -
  // n checks read the same way.
  EXPECT_EQ(r.exit_code, 256 - 60) << r.out;
  EXPECT_NE(r.out.find("127.0.0.1"), std::string::npos) << r.out;
}

TEST_F(MailInterop, NewOnlyGetsEachMessageOnce) {
  Dovecot server;
  REQUIRE_SERVER(server.available(), "dovecot-pop3d (run as root)");
  ASSERT_TRUE(server.start());
  // The same steps run for an mbox file and for a Maildir, which the trailing slash selects. Each
  // target has its own record of seen messages, so the second still gets all three.
  for (const char* local : {"inbox.mbox", "box/"}) {
    SCOPED_TRACE(local);
    auto args = pop3("retrieve", server.port());
    args.insert(args.end(), {std::string("localfile(") + local + ")", "separator(unix)", "newonly(y)"});
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    r = run(args);
    // Finding nothing new is reported as code -200 with a message, not as 0 messages.
    EXPECT_EQ(r.exit_code, 256 - 200) << r.out;
    EXPECT_NE(r.out.find("No new mail messages were found."), std::string::npos) << r.out;
    // The record is a hidden file beside the target, named after it without the trailing slash.
    const std::string state = local[0] == 'b' ? ".box.uidl" : ".inbox.mbox.uidl";
    const std::string before = work.read(state);
    // A failed run leaves the record as it was.
    auto wrong = args;
    wrong[5] = "password(wrong)";
    EXPECT_EQ(run(wrong).exit_code, 256 - 181);
    EXPECT_EQ(work.read(state), before);
    // One line for each message retrieved.
    EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 3) << before;
  }
  // Delivered only after both targets have their first three messages, so each must fetch exactly
  // this one and add it to what it holds.
  ASSERT_TRUE(server.deliver("1000000009.M1P1.new", "From: Dee <dee@x.example>\nSubject: Fourth\n\nnew mail\n"));
  for (const char* local : {"inbox.mbox", "box/"}) {
    SCOPED_TRACE(local);
    auto args = pop3("retrieve", server.port());
    args.insert(args.end(), {std::string("localfile(") + local + ")", "separator(unix)", "newonly(y)"});
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    std::vector<std::string> got = test::readback_messages(local[0] == 'b' ? "maildir" : "mbox", work.file(local),
                                                           work.file(std::string("out-") + local[0]), nullptr);
    ASSERT_EQ(got.size(), 4u);
    // Both lists are sorted because the check is about each message being there once, not about
    // order.
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = {kFixture[0], kFixture[1], kFixture[2],
                                     "From: Dee <dee@x.example>\nSubject: Fourth\n\nnew mail\n"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  auto args = pop3("mailwaiting", server.port());
  // localfile names the target whose record is consulted: all four messages are still on the
  // server, but inbox.mbox has seen them all, so the count is 0.
  args.insert(args.end(), {"localfile(inbox.mbox)", "newonly(y)"});
  auto r = run(args);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("[0] New mail messages are waiting"), std::string::npos) << r.out;
}

// aiosmtpd with STARTTLS and AUTH required, and with TLS from the first byte.
class Submission {
 public:
  // mode is "starttls" or "smtps" and goes to the script as it is. The login it sets up, jo with
  // s3cret, is the one the test sends.
  bool start(const std::string& mode) {
    port_ = free_port();
    const test::TestCa& ca = test::TestCa::get();
    if (!daemon_.start({"/usr/bin/python3", std::string(BRIMLET_SOURCE_DIR) + "/tests/mail/smtp_store.py",
                        std::to_string(port_), store_.path(), mode, ca.server().cert, ca.server().key, "jo",
                        "s3cret"},
                       store_.file("server.log")))
      return false;
    return wait_for([&] { return store_.exists("ready"); });
  }
  int port() const { return port_; }
  const ScratchDir& store() const { return store_; }

 private:
  ScratchDir store_;
  Daemon daemon_;
  int port_ = 0;
};

bool have_aiosmtpd() {
  return fs::exists("/usr/bin/python3") && ::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") == 0;
}

TEST_F(MailInterop, SubmitsWithStartTlsOrSmtpsAndAuth) {
  REQUIRE_SERVER(have_aiosmtpd(), "python3-aiosmtpd");
  // 8-bit text: the server offers 8BITMIME after EHLO, so it goes as it is.
  work.write("body.txt", "Over TLS.\n.dot\nGr\xc3\xbc\xc3\x9f" "e\n");
  for (const char* mode : {"starttls", "smtps"}) {
    SCOPED_TRACE(mode);
    // A new server and store for each mode, so the first message is msg1.eml both times.
    Submission server;
    ASSERT_TRUE(server.start(mode)) << server.store().read("server.log");
    // Both mode names begin with "s", so the second letter tells them apart: "smtps" gives
    // tls(implicit), "starttls" gives tls(yes).
    auto send = [&](const std::string& password) {
      return run({"email", "send", "host(127.0.0.1)", "port(" + std::to_string(server.port()) + ")",
                  std::string("tls(") + (mode[0] == 's' && mode[1] == 'm' ? "implicit" : "yes") + ")",
                  "cacert(" + test::TestCa::get().ca_file() + ")", "userid(jo)", "password(" + password + ")",
                  "from(jo@here.example)", "to(bo@there.example)", "subject(Secure)", "notefile(body.txt)"});
    };
    auto r = send("s3cret");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_TRUE(wait_for([&] { return server.store().exists("msg1.eml"); }));
    EXPECT_EQ(test::without_added_headers(server.store().read("msg1.eml")),
              "From: jo@here.example\r\nTo: bo@there.example\r\nX-Mailer: Brimlet Version 1.0c\r\n"
              "Subject: Secure\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Transfer-Encoding: 8bit\r\n\r\nOver TLS.\r\n.dot\r\nGr\xc3\xbc\xc3\x9f" "e\r\n");
    // The last line shows that the session was authenticated as jo before the message was taken.
    EXPECT_EQ(server.store().read("msg1.env"), "jo@here.example\nbo@there.example\nauth=jo\n");
    r = send("wrong");
    EXPECT_EQ(r.exit_code, 154) << r.out;
    EXPECT_NE(r.out.find("SMTP AUTH refused: 535"), std::string::npos) << r.out;
    // The refused login must end the run before any message is handed over.
    EXPECT_FALSE(server.store().exists("msg2.eml"));
  }
  // AUTH without TLS: refused before anything is sent.
  auto r = run({"email", "send", "host(127.0.0.1)", "port(1)", "userid(jo)", "password(s3cret)",
                "from(jo@here.example)", "to(bo@there.example)", "subject(Clear)", "notetext(x)"});
  EXPECT_EQ(r.exit_code, 154) << r.out;
  // No "Connecting" on either stream shows that the check comes before the connection attempt, so
  // port 1 needs no listener.
  EXPECT_EQ(r.out.find("Connecting"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("Connecting"), std::string::npos) << r.err;
}

TEST_F(MailInterop, SentMessageParsesWithItsHeadersAndRecipients) {
  REQUIRE_SERVER(have_aiosmtpd(), "python3-aiosmtpd");
  ScratchDir store;
  int port = free_port();
  Daemon smtp;
  ASSERT_TRUE(smtp.start({"/usr/bin/python3", std::string(BRIMLET_SOURCE_DIR) + "/tests/mail/smtp_store.py",
                          std::to_string(port), store.path()},
                         store.file("server.log")));
  ASSERT_TRUE(wait_for([&] { return store.exists("ready"); }));
  // Mail lines may have at most 998 characters, so this line cannot go out as it is. The text is
  // expected as quoted-printable, whose soft breaks vanish on decoding.
  const std::string long_line(5000, 'L');
  // The literal is split before "e" because a hex escape takes every hex digit that follows:
  // "\x9fe" would be one escape.
  const std::string text = "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln\n" + long_line + "\nend\n";
  work.write("body.txt", text);
  auto r = run({"email", "send", "host(127.0.0.1)", "port(" + std::to_string(port) + ")",
                "from(J\xc3\xb6rg <jo@here.example>)", "to(bo@there.example, \"Smith, Cy\" <cy@there.example>)",
                "subject(Gr\xc3\xbc\xc3\x9f" "e \xe2\x80\x94 a long subject that must be folded somewhere)",
                "notefile(body.txt)"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_TRUE(wait_for([&] { return store.exists("msg1.eml"); }));
  EXPECT_EQ(store.read("msg1.env"), "jo@here.example\nbo@there.example\ncy@there.example\n");
  // The leading CR LF makes sure the name starts a header line and is not found inside another
  // one.
  for (const auto& line : {std::string("Date: "), std::string("Message-ID: <")})
    EXPECT_NE(store.read("msg1.eml").find("\r\n" + line), std::string::npos) << line;
  ASSERT_TRUE(test::run_readback("parse", store.file("msg1.eml"), work.file("parsed")));
  // Comparing the parsed subject shows that encoding and folding leave the original text intact
  // once undone.
  EXPECT_EQ(work.read("parsed/subject"), "Gr\xc3\xbc\xc3\x9f" "e \xe2\x80\x94 a long subject that must be folded somewhere");
  EXPECT_EQ(work.read("parsed/from_name"), "J\xc3\xb6rg");
  // Each line is the name, a bar and the address; the first recipient has no name. The comma
  // inside the quoted "Smith, Cy" must not split the recipient in two.
  EXPECT_EQ(work.read("parsed/to"), "|bo@there.example\nSmith, Cy|cy@there.example");
  EXPECT_EQ(work.read("parsed/body"), text);
  EXPECT_EQ(work.read("parsed/cte"), "quoted-printable");
  EXPECT_EQ(work.read("parsed/defects"), "");
  EXPECT_NE(work.read("parsed/date"), "");
  EXPECT_EQ(work.read("parsed/message_id").rfind("<", 0), 0u);
}

}  // namespace
}  // namespace brimlet
