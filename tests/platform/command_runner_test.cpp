/*
 * Runs real commands through run_secret_command and checks the status, the first output line and
 * the description that come back. The splitting of a command string by command_argv is checked on
 * its own. The tests share no state, so their order does not matter, but they need a POSIX shell
 * and its usual tools.
 */
#include "platform/command_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace brimlet {
namespace {

using Status = CommandOutcome::Status;

// Blanks around or between words make no empty arguments. A tilde, pipe, quote or dollar sign
// sends the whole string, unsplit, to the shell.
TEST(CommandArgv, PlainWordsSplitShellSyntaxGoesToTheShell) {
  struct Case {
    std::string command;
    std::vector<std::string> argv;
  } cases[] = {
      {"pass show mail/work", {"pass", "show", "mail/work"}},
      {"  secret-tool\tlookup  user=me ", {"secret-tool", "lookup", "user=me"}},
      {"", {}},
      {" \t ", {}},
      {"gpg -d ~/.pw.gpg", {"/bin/sh", "-c", "gpg -d ~/.pw.gpg"}},
      {"cat file | head -1", {"/bin/sh", "-c", "cat file | head -1"}},
      {"echo 'a b'", {"/bin/sh", "-c", "echo 'a b'"}},
      {"echo $HOME", {"/bin/sh", "-c", "echo $HOME"}},
  };
  for (const auto& c : cases) EXPECT_EQ(command_argv(c.command), c.argv) << c.command;
}

TEST(RunSecretCommand, FirstLineOfOutputOrAClearFailure) {
  struct Case {
    // Length counts only up to the first newline: 2000000 bytes after "pw" still pass, while
    // 200000 bytes without a newline are too_long.
    std::string command;
    Status status;
    // Empty unless the status is ok: "pw" followed by exit 3 yields no line, although a whole one
    // was printed.
    std::string line;
  } cases[] = {
      {"echo s3cret", Status::ok, "s3cret"},
      {"printf 'one two\\r\\nsecond\\n'", Status::ok, "one two"},
      {"printf 'no newline'", Status::ok, "no newline"},
      // The output after the first line is drained, not left to block the child.
      {"printf 'pw\\n'; head -c 2000000 /dev/zero", Status::ok, "pw"},
      {"printf 'pw\\n'; exit 3", Status::failed, ""},
      {"kill -9 $$", Status::failed, ""},
      {"true", Status::empty, ""},
      {"printf '\\nlater\\n'", Status::empty, ""},
      {"/nonexistent/brimlet-no-such-program", Status::not_started, ""},
      {"head -c 200000 /dev/zero", Status::too_long, ""},
  };
  for (const auto& c : cases) {
    CommandOutcome out = run_secret_command(c.command, CommandLimits{});
    EXPECT_EQ(out.status, c.status) << c.command << ": " << describe_outcome(out);
    EXPECT_EQ(out.first_line, c.line) << c.command;
    EXPECT_FALSE(describe_outcome(out).empty());
  }
}

TEST(RunSecretCommand, FailureDetailNamesTheStatusNeverTheOutput) {
  CommandOutcome out = run_secret_command("printf 'topsecret\\n'; exit 7", CommandLimits{});
  EXPECT_EQ(describe_outcome(out), "exited with status 7");
  // The match above covers only the description, so detail is searched separately.
  EXPECT_EQ(out.detail.find("topsecret"), std::string::npos);
}

TEST(RunSecretCommand, ARunawayCommandIsKilledAtTheLimit) {
  // The second command has a complete line out before it hangs, and the timeout must still win
  // over it.
  for (const char* command : {"sleep 20", "printf 'pw\\n'; exec sleep 20"}) {
    auto start = std::chrono::steady_clock::now();
    CommandOutcome out = run_secret_command(command, CommandLimits{200, 1024});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out.status, Status::timed_out) << command;
    EXPECT_TRUE(out.first_line.empty());
    // Half the sleep's 20 seconds, so waiting for the child to finish by itself would fail here,
    // with room left for a slow machine.
    EXPECT_LT(took, std::chrono::seconds(10)) << command;
  }
}

}  // namespace
}  // namespace brimlet
