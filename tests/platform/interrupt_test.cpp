// The table of steps an interrupt runs: in a child process, so the signal
// really ends a process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "platform/signal_cleanup.h"
#include "platform/temp_file.h"

namespace brimlet {
namespace {

using test::ScratchDir;

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Arms what a retrieval into a mail file has open, then takes the signal.
[[noreturn]] void child(const ScratchDir& dir, int signal_number) {
  // SIGQUIT's core dump is not wanted here.
  struct rlimit none {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  TempFile work = TempFile::create(dir.path(), "$$temp$$.dir");
  TempFile done = TempFile::create(dir.path(), ".kept");
  if (!work.valid() || !done.valid() || !done.commit_to(dir.file("kept.txt"))) ::_exit(101);
  int mail = ::open(dir.file("mail.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  CleanupStep cut = CleanupStep::truncate(mail, 10);
  // A step that is no longer needed is not run.
  int other = ::open(dir.file("other.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  CleanupStep unneeded = CleanupStep::truncate(other, 0);
  unneeded.reset();
  if (mail < 0 || other < 0 || !cut.armed() || ::write(mail, "partial message", 15) != 15) ::_exit(102);
  ::kill(::getpid(), signal_number);
  ::_exit(100);
}

TEST(InterruptCleanup, StepsRunAndTheProcessEndsByTheSignal) {
  struct Case {
    int signal_number;
    bool files_undone;  // SIGQUIT leaves them for the core dump's reader
  };
  for (const Case c : {Case{SIGINT, true}, Case{SIGTERM, true}, Case{SIGHUP, true}, Case{SIGQUIT, false}}) {
    SCOPED_TRACE(strsignal(c.signal_number));
    ScratchDir dir;
    dir.write("mail.txt", "old mail\r\n");
    dir.write("other.txt", "other");
    pid_t pid = ::fork();
    if (pid == 0) child(dir, c.signal_number);
    int status = 0;
    pid_t waited = 0;
    for (int i = 0; i < 1000 && waited != pid; ++i) {
      waited = ::waitpid(pid, &status, WNOHANG);
      if (waited != pid) ::usleep(10000);
    }
    if (waited != pid) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the child did not end";
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), c.signal_number);
    EXPECT_EQ(dir.read("other.txt"), "other");
    EXPECT_EQ(dir.read("kept.txt"), "");
    const std::vector<std::string> names = names_in(dir.path());
    if (c.files_undone) {
      EXPECT_EQ(dir.read("mail.txt"), "old mail\r\n");
      EXPECT_EQ(names, (std::vector<std::string>{"kept.txt", "mail.txt", "other.txt"}));
    } else {
      EXPECT_EQ(dir.read("mail.txt"), "old mail\r\npartial message");
      EXPECT_EQ(names.size(), 4u);
    }
  }
}

// A writer that ignores the lock appended after the half-written message:
// the interrupt leaves the file as it is rather than cut the other's bytes
// off with the message. Without such a writer the message is cut off, also
// when the signal comes between the note of a write and the write.
TEST(InterruptCleanup, CutNeverRemovesBytesAnotherWriterAppended) {
  for (const char* foreign : {"", "another writer's line\n"}) {
    for (bool mid_write : {false, true}) {
      SCOPED_TRACE(std::string(foreign) + (mid_write ? " mid-write" : ""));
      ScratchDir dir;
      dir.write("mail.txt", "old mail\r\n");
      pid_t pid = ::fork();
      if (pid == 0) {
        int mail = ::open(dir.file("mail.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        CleanupStep cut = CleanupStep::truncate(mail, 10);
        cut.note_end(10, 10 + 15);
        if (mail < 0 || ::write(mail, "partial message", 15) != 15) ::_exit(102);
        if (!mid_write) cut.note_end(10 + 15, 10 + 15);
        int other = ::open(dir.file("mail.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const std::size_t n = std::strlen(foreign);
        if (other < 0 || ::write(other, foreign, n) != static_cast<ssize_t>(n)) ::_exit(103);
        ::kill(::getpid(), SIGTERM);
        ::_exit(100);
      }
      int status = 0;
      pid_t waited = 0;
      for (int i = 0; i < 1000 && waited != pid; ++i) {
        waited = ::waitpid(pid, &status, WNOHANG);
        if (waited != pid) ::usleep(10000);
      }
      ASSERT_EQ(waited, pid);
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(dir.read("mail.txt"), *foreign ? "old mail\r\npartial message" + std::string(foreign) : "old mail\r\n");
    }
  }
}

}  // namespace
}  // namespace brimlet
