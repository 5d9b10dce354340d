#include "platform/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/deadline.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace brimlet {

namespace {

// What a POSIX shell gives a meaning of its own; plain words never hold it.
bool holds_shell_syntax(const std::string& command) {
  return command.find_first_of("|&;<>()$`\\\"'*?[#~\n") != std::string::npos;
}

// Wipes what held the secret before the memory goes back.
void wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

struct Child {
  pid_t pid = -1;
  // Kills and reaps a child still running when the run is left early.
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  // Waits for the exit within `deadline`; false when it did not come.
  bool reap(const Deadline& deadline, int& status) {
    for (;;) {
      pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        pid = -1;
        return true;
      }
      if (got < 0 && errno != EINTR) {
        pid = -1;
        status = 0;
        return true;
      }
      int left = deadline.remaining_ms();
      if (left == 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(left < 0 || left > 5 ? 5 : left));
    }
  }
};

}  // namespace

std::vector<std::string> command_argv(const std::string& command) {
  std::vector<std::string> words;
  if (holds_shell_syntax(command)) {
    if (command.find_first_not_of(" \t") == std::string::npos) return words;
    return {"/bin/sh", "-c", command};
  }
  std::size_t at = 0;
  while (at < command.size()) {
    at = command.find_first_not_of(" \t", at);
    if (at == std::string::npos) break;
    std::size_t end = command.find_first_of(" \t", at);
    if (end == std::string::npos) end = command.size();
    words.push_back(command.substr(at, end - at));
    at = end;
  }
  return words;
}

CommandOutcome run_secret_command(const std::string& command, const CommandLimits& limits) {
  CommandOutcome out;
  std::vector<std::string> words = command_argv(command);
  if (words.empty()) {
    out.detail = "the command is empty";
    return out;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.detail = std::string("no pipe: ") + std::strerror(errno);
    return out;
  }
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  // Input that is not a terminal may be the run's data: the command gets
  // none of it (and reads the end of input at once rather than waiting).
  if (!::isatty(STDIN_FILENO)) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  Deadline deadline(limits.time_ms);
  Child child;
  int rc = ::posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (rc != 0) {
    child.pid = -1;
    out.detail = "\"" + words[0] + "\" could not be started: " + std::strerror(rc);
    return out;
  }

  std::string kept;  // the output up to the bound
  // Room for all of it at once, so no copy of the secret is left behind
  // in memory handed back by a growing string.
  kept.reserve(limits.max_output < 65536 ? limits.max_output : 65536);
  bool line_ended = false;
  char block[4096];
  for (;;) {
    struct pollfd p{read_end.get(), POLLIN, 0};
    int left = deadline.remaining_ms();
    if (left == 0) {
      wipe(kept);
      out.status = CommandOutcome::Status::timed_out;
      return out;  // the child's destructor kills it
    }
    int ready = ::poll(&p, 1, left);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    ssize_t n = ::read(read_end.get(), block, sizeof block);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    if (!line_ended) {
      std::size_t room = limits.max_output > kept.size() ? limits.max_output - kept.size() : 0;
      std::size_t take = static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room;
      kept.append(block, take);
      std::size_t lf = kept.find('\n');
      if (lf != std::string::npos) {
        explicit_bzero(kept.data() + lf, kept.size() - lf);
        kept.resize(lf);
        line_ended = true;
      } else if (take < static_cast<std::size_t>(n)) {
        wipe(kept);
        explicit_bzero(block, sizeof block);
        out.status = CommandOutcome::Status::too_long;
        return out;
      }
    }
    // Past the first line the output is drained and dropped.
  }
  explicit_bzero(block, sizeof block);
  read_end.reset();

  int status = 0;
  if (!child.reap(deadline, status)) {
    wipe(kept);
    out.status = CommandOutcome::Status::timed_out;
    return out;
  }
  if (WIFSIGNALED(status)) {
    wipe(kept);
    out.status = CommandOutcome::Status::failed;
    out.detail = "was ended by signal " + std::to_string(WTERMSIG(status));
    return out;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    wipe(kept);
    out.status = CommandOutcome::Status::failed;
    out.detail = "exited with status " + std::to_string(WEXITSTATUS(status));
    return out;
  }
  if (!kept.empty() && kept.back() == '\r') kept.pop_back();
  if (kept.empty()) {
    out.status = CommandOutcome::Status::empty;
    return out;
  }
  out.status = CommandOutcome::Status::ok;
  out.first_line = std::move(kept);
  return out;
}

std::string describe_outcome(const CommandOutcome& outcome) {
  switch (outcome.status) {
    case CommandOutcome::Status::ok:
      return "succeeded";
    case CommandOutcome::Status::not_started:
      return outcome.detail;
    case CommandOutcome::Status::failed:
      return outcome.detail;
    case CommandOutcome::Status::empty:
      return "gave no output";
    case CommandOutcome::Status::timed_out:
      return "did not finish in time";
    case CommandOutcome::Status::too_long:
      return "wrote a first line longer than its bound";
  }
  return "failed";
}

}  // namespace brimlet
