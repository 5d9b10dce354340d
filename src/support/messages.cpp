#include "support/messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

#include "platform/link_rule.h"
#include "platform/unique_fd.h"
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

void show_on_console(const std::string& text) {
  std::string line = "\n" + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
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
  for (auto word : {"none", "quiet"})
    if (equals_ignore_case(destination, word)) return Destination::silent;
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

void write_text(const char* destination, std::string text);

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
  write_text(destination, std::move(text));
}

void write_message(const char* destination, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  write_text(destination, std::move(text));
}

namespace {

void write_text(const char* destination, std::string text) {
  switch (destination_kind(destination)) {
    case Destination::silent:
      return;
    case Destination::console: {
      std::string line = "\n" + text + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      return;
    }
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

void write_warning(const char* destination, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  const Destination kind = destination_kind(destination);
  // On the console it stands apart from the progress line it follows.
  const std::string line = (kind == Destination::console ? "\n" : "") + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (kind == Destination::file) write_text(destination, std::move(text));
}

void write_progress(const char* destination, const char* format, ...) {
  if (destination_kind(destination) != Destination::console) return;
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  if (text.size() < kProgressWidth) text.resize(kProgressWidth, ' ');
  text.push_back('\r');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace brimlet
