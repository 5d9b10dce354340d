// Console input through a pseudo-terminal: the keys a user types, the echo
// the user sees, and the terminal mode afterwards.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "front/resolve.h"
#include "harness/harness.h"
#include "platform/console_keys.h"
#include "support/profile.h"

namespace brimlet::test {
namespace {

using Clock = std::chrono::steady_clock;

// A child process whose standard input, output and controlling terminal
// are the slave side of a fresh pseudo-terminal.
class PtyChild {
 public:
  // If openpty or fork fails, pid_ stays -1 and started() is false, which each test asserts before
  // it types or waits.
  explicit PtyChild(const std::function<int()>& body) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    pid_ = ::fork();
    // setsid comes first because TIOCSCTTY needs a session leader that has no controlling terminal
    // yet. Standard error isn't redirected, so it never shows up in output().
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      ::dup2(slave_, 0);
      ::dup2(slave_, 1);
      ::close(master_);
      int code = body();
      // _exit flushes no stdio buffers, so what the body printed is pushed out here. A plain exit
      // would also run the test program's own exit handlers in the forked copy.
      std::fflush(stdout);
      ::_exit(code);
    }
  }
  // A child that finish() has already reaped must not be signalled, since its process id may
  // belong to another process by then.
  ~PtyChild() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  const std::string& output() const { return out_; }

  // One write may take only part of the keys, so the rest is sent again. An error is dropped here
  // and shows later as a wait_for that fails.
  void type(std::string_view keys) const {
    while (!keys.empty()) {
      ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n <= 0) return;
      keys.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until the output holds `text` (true) or the limit passes.
  bool wait_for(std::string_view text, int limit_ms = 10000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    // The search covers all output since the start, so a text that appeared earlier matches at
    // once without a read.
    while (out_.find(text) == std::string::npos) {
      if (!read_some(deadline)) return out_.find(text) != std::string::npos;
    }
    return true;
  }

  // Waits for the child to end, collecting its output; the wait status, or
  // -1 when it had to be killed.
  int finish(int limit_ms = 10000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    int status = 0;
    while (Clock::now() < deadline) {
      // WNOHANG lets the loop go on reading while the child runs; a child blocked on a full
      // terminal buffer could otherwise never end.
      pid_t w = ::waitpid(pid_, &status, WNOHANG);
      if (w == pid_) {
        exited_ = true;
        // Output written just before the exit may still be in the terminal. The parent's own slave
        // descriptor keeps the master from reporting a hang-up, so this fixed 200 ms limit is what
        // normally ends the drain.
        auto drain = Clock::now() + std::chrono::milliseconds(200);
        while (read_some(drain)) {
        }
        return status;
      }
      read_some(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
    }
    // exited_ is still false here, so the destructor kills and reaps the child.
    return -1;
  }

  // The terminal's mode as the child left it.
  termios mode() const {
    // Zeroed flags mean that a failed tcgetattr makes canonical_with_echo false, and the test
    // fails instead of passing by chance.
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }

 private:
  bool read_some(Clock::time_point deadline) {
    // The cast rounds down: with 0.9 ms left the count is 0, and the deadline counts as passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  // Kept open in the parent so that mode() can still ask for the terminal's settings after the
  // child has gone.
  int slave_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string out_;
};

bool canonical_with_echo(const termios& t) {
  return (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

// Returns only on failure: 99 when the directory can't be entered, 98 when the program can't be
// started.
int exec_program(const std::string& program, const std::string& cwd,
                 std::vector<std::string> args) {
  if (::chdir(cwd.c_str()) != 0) return 99;
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  // The pointers are taken after the insert, because growing the vector could move the strings
  // they point into.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return 98;
}

TEST(ConsolePty, MaskedPasswordBackspaceAndEscape) {
  ScratchDir dir;
  std::string program = dir.install_program();
  PtyChild child([&] {
    return exec_program(program, dir.path(), {"ftp", "get", "host(h.example)", "userid(anna)"});
  });
  ASSERT_TRUE(child.started());
  // The keys wait for the prompt; sent earlier, they could be echoed in clear by the terminal
  // itself.
  ASSERT_TRUE(child.wait_for("Please enter your FTP password:"));
  child.type("abd");
  child.type("\x7f");
  child.type("c\r");
  ASSERT_TRUE(child.wait_for("Please enter the FTP host file name:"));
  child.type("\x1b");
  int status = child.finish();
  ASSERT_TRUE(WIFEXITED(status)) << child.output();
  EXPECT_EQ(WEXITSTATUS(status), 2);
  // Three stars stand for a, b and d; the backspace steps back, blanks the last star and steps
  // back again; the fourth star is for c.
  EXPECT_NE(child.output().find("***\b \b*"), std::string::npos) << child.output();
  EXPECT_EQ(child.output().find("abd"), std::string::npos);
  EXPECT_TRUE(canonical_with_echo(child.mode()));
}

TEST(ConsolePty, CtrlCAtAPromptRestoresTheTerminal) {
  ScratchDir dir;
  std::string program = dir.install_program();
  PtyChild child([&] { return exec_program(program, dir.path(), {"ftp", "get"}); });
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.wait_for("Please enter the FTP host address:"));
  child.type("ab\x03");
  int status = child.finish();
  // The child has to die of SIGINT itself; an exit with some code would fail here.
  ASSERT_TRUE(WIFSIGNALED(status)) << child.output();
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(canonical_with_echo(child.mode()));
}

// read_console_line itself, in a child so the test's own terminal is
// untouched; the answer comes back framed on the terminal.
struct LineCase {
  const char* name;
  const char* keys;
  // One more than the longest answer: with 4, "abc" fits and "abcd" doesn't.
  std::size_t capacity;
  Echo echo;
  // In these cases 0 is an accepted line, 2 is Escape and 5 is a line that is too long.
  int result;
  const char* answer;
};

TEST(ConsolePty, ReadConsoleLine) {
  ScratchDir dir;
  dir.write("brimlet.ini", "[Brimlet]\nsrv=ftp.example\nlong=four\n");
  // The answer is compared after a refusal too: "&long" is five characters typed and four
  // expanded, both over the limit of three, and comes back as "&lo". One backspace takes both
  // bytes of the UTF-8 letter.
  const LineCase cases[] = {
      {"variable", "&SRV\r", 500, Echo::shown, 0, "ftp.example"},
      {"dollar variable", "$srv\n", 500, Echo::shown, 0, "ftp.example"},
      {"unknown variable", "&nope\r", 500, Echo::shown, 0, "&nope"},
      {"backspace", "abc\x7f\r", 500, Echo::shown, 0, "ab"},
      {"backspace 8 at start", "\x08x\r", 500, Echo::shown, 0, "x"},
      {"cursor keys dropped", "a\x1b[Ab\x1b[1;5Cc\x1bOPd\r", 500, Echo::shown, 0, "abcd"},
      // The line is read to its end: nothing spills into the next prompt.
      {"too long is refused", "abcdef\r", 4, Echo::shown, 5, "abc"},
      {"back within the limit", "abcde\x7f\x7f\r", 4, Echo::shown, 0, "abc"},
      {"variable too long", "&long\r", 4, Echo::shown, 5, "&lo"},
      {"escape keeps text", "ab\x1b", 500, Echo::hidden, 2, "ab"},
      {"utf-8 backspace", "x\xc3\xa4\x7f\r", 500, Echo::shown, 0, "x"},
  };
  for (const auto& c : cases) {
    PtyChild child([&] {
      set_profile_path(dir.file("brimlet.ini"));
      ConsoleKeys raw;  // the mode is set before the keys come, as at a prompt
      std::printf("READY");
      // READY has no newline, so without the flush it would stay in the buffer while the parent
      // waits for it.
      std::fflush(stdout);
      std::string answer;
      int rc = read_console_line(answer, c.capacity, c.echo);
      std::printf("<<%d:%s>>", rc, answer.c_str());
      return 0;
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for("READY"));
    child.type(c.keys);
    std::string expected = "<<" + std::to_string(c.result) + ":" + c.answer + ">>";
    EXPECT_TRUE(child.wait_for(expected)) << c.name << ": " << child.output();
    // By the time the child ends, the lambda has returned and the destructor of raw has run, so
    // the mode read next is the one left behind.
    child.finish();
    EXPECT_TRUE(canonical_with_echo(child.mode())) << c.name;
  }
}

TEST(ConsolePty, ReadMessageText) {
  ScratchDir dir;
  dir.write("note.txt", "from a file\n");
  // Longer than the 500 passed to read_message_text, which therefore can't be a limit on a line of
  // text.
  const std::string long_line(700, 'w');
  struct {
    std::string keys;
    int result;
    std::string content;  // of the named file
  } cases[] = {
      {long_line + "\r.\r", 0, long_line + "\n"},  // never split
      {"Hello\r.x\rab\x7f" "c\r.\r", 0, "Hello\n.x\nac\n"},
      {".\rsecond\r.\r", 0, ".\nsecond\n"},  // a first "." is text
      {"note.txt\r", 0, "from a file\n"},
      {"line\r\x1b", 2, "line\n"},
  };
  for (const auto& c : cases) {
    PtyChild child([&] {
      // The relative name note.txt is looked up from here. Only the child changes directory.
      if (::chdir(dir.path().c_str()) != 0) return 1;
      ConsoleKeys raw;
      std::printf("READY");
      std::fflush(stdout);
      std::string name;
      int rc = read_message_text(name, 500, Reporter("cons"));
      // The content and the name are looked at before the typed file is removed.
      std::string content = read_file(name);
      bool typed = name == typed_message_file();
      remove_typed_message_file();
      std::printf("<<%d|%s|%s>>", rc, typed ? "typed" : name.c_str(), content.c_str());
      return 0;
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for("READY"));
    child.type(c.keys);
    std::string expected = std::string("<<") + std::to_string(c.result) + "|";
    // Only the end of the frame can be awaited, as the line ends inside it are changed by the
    // terminal.
    EXPECT_TRUE(child.wait_for(">>")) << child.output();
    child.finish();
    std::string out = child.output();
    // The terminal turns each LF of the output into CR LF.
    std::string plain;
    for (std::size_t i = 0; i < out.size(); ++i)
      if (!(out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n')) plain.push_back(out[i]);
    std::size_t at = plain.find(expected);
    ASSERT_NE(at, std::string::npos) << plain;
    // The search starts at the frame, so the echo of the typed keys before it can't pass for the
    // content.
    EXPECT_NE(plain.find(std::string("|") + c.content + ">>", at), std::string::npos)
        << c.keys.substr(0, 40) << ": " << plain.substr(0, 200);
  }
}

}  // namespace
}  // namespace brimlet::test
