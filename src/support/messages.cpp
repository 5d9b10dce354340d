#include "support/messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/link_rule.h"
#include "platform/unique_fd.h"
#include "support/console_text.h"
#include "support/progress_log.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {

constexpr std::size_t kMessageLimit = 199;
constexpr std::size_t kProgressWidth = 70;

__attribute__((format(printf, 1, 0))) std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed <= 0) return {};
  std::vector<char> buf(static_cast<std::size_t>(needed) + 1);
  std::vsnprintf(buf.data(), buf.size(), format, args);
  std::string text(buf.data(), static_cast<std::size_t>(needed));
  if (text.size() > kMessageLimit) text.resize(kMessageLimit);
  // Messages carry server text: never let it drive the user's terminal.
  return shown_text(text);
}

void put(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void show_on_console(const std::string& text) {
  flush_held_progress();
  put(console_stream(), "\n" + text + "\n");
}

// The message file, opened for appending one line. A link planted by another
// user is never followed: the line is dropped, and the refusal said once on
// the console.
UniqueFd open_message_file(const char* path) {
  WalkedPath walked;
  int err = walk_local_path(path, walked);
  if (err == kLinkRefused) {
    static std::string refused;
    if (refused != path) {
      refused = path;
      show_on_console(refused_link_message());
    }
  }
  if (err != 0) return UniqueFd();
  UniqueFd fd;
  open_walked(walked, O_WRONLY | O_APPEND | O_CREAT, 0666, fd);
  return fd;
}

// "YYYY-MM-DD HH:MM:SS " in local time: a message file read later tells
// when each line was written.
std::string time_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) return {};
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S ", &local) == 0) return {};
  return text;
}

}  // namespace

int check_message_file(const char* destination) {
  if (destination_kind(destination) != Destination::file) return 0;
  WalkedPath walked;
  const int err = walk_local_path(destination, walked);
  if (err != kLinkRefused &&
      (err != 0 || judge_for_writing(walked.dir.get(), walked.dir_path, walked.name) != kLinkRefused))
    return 0;
  show_on_console(refused_link_message());
  return 77;
}

Destination destination_kind(std::string_view destination) {
  if (equals_ignore_case(destination, "quiet")) return Destination::silent;
  if (equals_ignore_case(destination, "none")) return Destination::failures;
  for (auto word : {"con", "cons", "console", "screen"})
    if (equals_ignore_case(destination, word)) return Destination::console;
  return Destination::file;
}

std::string format_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  return text;
}

namespace {

thread_local std::string t_subject;
thread_local bool t_has_subject = false;

enum class Kind { chatter, failure };

void write_text(const char* destination, std::string text, Kind kind);

}  // namespace

FailureSubject::FailureSubject(std::string name) : previous_(std::move(t_subject)), had_previous_(t_has_subject) {
  t_subject = shown_text(name);
  t_has_subject = true;
}

FailureSubject::~FailureSubject() {
  t_subject = std::move(previous_);
  t_has_subject = had_previous_;
}

bool FailureSubject::active() { return t_has_subject; }

void write_failure(const char* destination, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  if (t_has_subject && !t_subject.empty() && text.find(t_subject) == std::string::npos) {
    // The name goes in whole; the message gives way to it within the limit.
    std::string suffix = " (" + t_subject + ")";
    if (suffix.size() >= kMessageLimit) suffix.resize(kMessageLimit / 2);
    if (text.size() + suffix.size() > kMessageLimit) text.resize(kMessageLimit - suffix.size());
    text += suffix;
  }
  write_text(destination, std::move(text), Kind::failure);
}

void write_error(const char* destination, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  write_text(destination, std::move(text), Kind::failure);
}

void write_message(const char* destination, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  write_text(destination, std::move(text), Kind::chatter);
}

namespace {

// The one place that decides where a message goes.
void write_text(const char* destination, std::string text, Kind kind) {
  switch (destination_kind(destination)) {
    case Destination::silent:
      return;
    case Destination::failures:
      // Quiet means no chatter, not no errors: cron mails what failed.
      if (kind == Kind::failure) put(stderr, text + "\n");
      return;
    case Destination::console:
      show_on_console(text);
      return;
    case Destination::file: {
      UniqueFd file = open_message_file(destination);
      if (!file.valid()) return;
      text = time_stamp() + text + "\n";
      for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      return;
    }
  }
}

}  // namespace

namespace {

struct ProgressState {
  std::mutex mutex;
  ProgressLog log;
};

ProgressState& progress_state() {
  static ProgressState state;
  return state;
}

bool stderr_is_terminal() {
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  return terminal;
}

}  // namespace

void write_warning(const char* destination, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  const Destination kind = destination_kind(destination);
  flush_held_progress();
  // On a terminal it stands apart from the progress line it follows.
  put(stderr, (kind == Destination::console && stderr_is_terminal() ? "\n" : "") + text + "\n");
  if (kind == Destination::file) write_text(destination, std::move(text), Kind::failure);
}

void write_progress(const char* destination, const char* format, ...) {
  if (destination_kind(destination) != Destination::console) return;
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  if (!stderr_is_terminal()) {
    ProgressState& state = progress_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (std::optional<std::string> line = state.log.offer(std::move(text), ProgressLog::Clock::now()))
      put(stderr, *line);
    return;
  }
  if (text.size() < kProgressWidth) text.resize(kProgressWidth, ' ');
  text.push_back('\r');
  put(stderr, text);
}

void flush_held_progress() {
  if (stderr_is_terminal()) return;
  ProgressState& state = progress_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (std::optional<std::string> line = state.log.take_held(ProgressLog::Clock::now())) put(stderr, *line);
}

void write_reply_timeout(int seconds) {
  write_message("cons", "Host timeout.  No response was received in allotted timeframe (%d) seconds.", seconds);
}

}  // namespace brimlet
