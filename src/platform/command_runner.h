#pragma once
// Runs a command the user configured to hand over a secret (a password, a
// token) and takes the first line it writes. The command runs without a
// shell from its words split at blanks, unless it holds shell syntax
// (quotes, pipes, redirections, variables ...), which goes to "/bin/sh -c"
// whole. Its standard error is the program's own, and so is its standard
// input when that is a terminal (else /dev/null), so a password manager can
// still ask at the terminal; its standard output is a
// pipe read with a bound on the bytes and the time, so a runaway command
// can neither fill memory nor hold the run.

#include <cstddef>
#include <string>
#include <vector>

namespace brimlet {

struct CommandLimits {
  int time_ms = 30000;               // the whole run; < 0 never
  std::size_t max_output = 64 * 1024;  // bytes read from its standard output
};

struct CommandOutcome {
  enum class Status {
    ok,          // exited 0 with a non-empty first line
    not_started, // empty command, or it could not be started (detail says why)
    failed,      // exited non-zero or was ended by a signal (detail says how)
    empty,       // exited 0 but its first line is empty
    timed_out,   // still running at the limit: it was killed
    too_long,    // wrote more than the bound before its first line ended
  };
  Status status = Status::not_started;
  std::string first_line;  // without its LF (and a CR before it); only with ok
  std::string detail;      // for messages; never holds any of the output
};

// The words a command line runs as: the split words, or "/bin/sh" "-c" and
// the whole line when it holds shell syntax. Empty for a blank line.
std::vector<std::string> command_argv(const std::string& command);

// Runs `command` and waits for it within `limits`. The output after the
// first line is read (up to the bound) and dropped, so the command never
// blocks on a full pipe; a child that outlives the limit is killed and
// reaped, never left behind.
CommandOutcome run_secret_command(const std::string& command, const CommandLimits& limits);

// A sentence for a failed outcome: "exited with status 3", "timed out" ...
std::string describe_outcome(const CommandOutcome& outcome);

}  // namespace brimlet
