#include "support/messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/exit_code.h"
#include "platform/file_io.h"
#include "platform/link_rule.h"
#include "platform/unique_fd.h"
#include "support/console_text.h"
#include "support/progress_log.h"
#include "support/report.h"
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

// The message file, opened for appending. A link planted by another user is
// never followed: the line is dropped, and the refusal said once on the
// console.
UniqueFd open_message_file(const char* path) {
  WalkedPath walked;
  int err = walk_local_path(path, walked);
  if (err == kLinkRefused) {
    static std::mutex mutex;
    static std::string refused;
    std::lock_guard<std::mutex> lock(mutex);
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

int check_message_file(std::string_view destination) {
  if (destination_kind(destination) != Destination::file) return 0;
  const std::string path(destination);
  WalkedPath walked;
  const int err = walk_local_path(path, walked);
  if (err != kLinkRefused &&
      (err != 0 || judge_for_writing(walked.dir.get(), walked.dir_path, walked.name) != kLinkRefused))
    return 0;
  show_on_console(refused_link_message());
  return kLocalFile;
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

// One destination of messages, shared by every reporter that writes there.
class MessageSink {
 public:
  explicit MessageSink(std::string_view destination)
      : destination_(destination), kind_(destination_kind(destination)) {}

  [[nodiscard]] Destination kind() const { return kind_; }
  [[nodiscard]] const std::string& destination() const { return destination_; }

  // The one place that decides where a message goes; the whole line under
  // the lock.
  void write(std::string text, Reporter::Kind kind) {
    // The console and standard error are one stream whoever names them.
    static std::mutex console_mutex;
    std::lock_guard<std::mutex> lock(kind_ == Destination::file ? mutex_ : console_mutex);
    switch (kind_) {
      case Destination::silent:
        return;
      case Destination::failures:
        // Quiet means no chatter, not no errors: cron mails what failed.
        if (kind == Reporter::Kind::failure) put(stderr, text + "\n");
        return;
      case Destination::console:
        show_on_console(text);
        return;
      case Destination::file:
        // Opened at the first line, then kept; a line that finds no file
        // is dropped, and the next one tries again.
        if (!file_.valid()) file_ = open_message_file(destination_.c_str());
        if (!file_.valid()) return;
        text = time_stamp() + text + "\n";
        write_fully(file_.get(), text.data(), text.size());
        return;
    }
  }

 private:
  const std::string destination_;
  const Destination kind_;
  std::mutex mutex_;
  UniqueFd file_;
};

namespace {

// The sinks alive, by destination: every reporter of a destination writes
// through the same open file. A sink goes when its last reporter does.
std::shared_ptr<MessageSink> sink_for(std::string_view destination) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<MessageSink>, std::less<>> sinks;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = sinks.find(destination);
  if (it != sinks.end())
    if (std::shared_ptr<MessageSink> alive = it->second.lock()) return alive;
  auto sink = std::make_shared<MessageSink>(destination);
  sinks[std::string(destination)] = sink;
  std::erase_if(sinks, [](const auto& entry) { return entry.second.expired(); });
  return sink;
}

}  // namespace

Reporter::Reporter(std::string_view destination) : sink_(sink_for(destination)) {}

Reporter::Reporter(std::string_view destination, std::shared_ptr<ReportFile> report)
    : sink_(sink_for(destination)), report_(std::move(report)) {}

Reporter::Reporter(std::shared_ptr<MessageSink> sink, std::optional<std::string> subject,
                   std::shared_ptr<ReportFile> report)
    : sink_(std::move(sink)), subject_(std::move(subject)), report_(std::move(report)) {}

const Reporter& Reporter::console() {
  static const Reporter console("cons");
  return console;
}

const Reporter& Reporter::quiet() {
  static const Reporter quiet("quiet");
  return quiet;
}

Reporter Reporter::for_record(std::string_view destination, std::string_view subject) const {
  std::shared_ptr<MessageSink> sink = destination == sink_->destination() ? sink_ : sink_for(destination);
  Reporter record(std::move(sink), shown_text(subject), report_);
  record.progress_ = progress_;
  return record;
}

Reporter Reporter::about(std::string_view subject) const {
  if (!subject_) return *this;
  Reporter about(sink_, shown_text(subject), report_);
  about.progress_ = progress_;
  return about;
}

Reporter Reporter::naming(std::string_view subject) const {
  Reporter named(sink_, shown_text(subject), report_);
  named.progress_ = progress_;
  return named;
}

Reporter Reporter::without_progress() const {
  Reporter quiet = *this;
  quiet.progress_ = false;
  return quiet;
}

Destination Reporter::kind() const { return sink_->kind(); }

void Reporter::write(std::string text, Kind kind) const {
  if (report_) ReportLine::heard(text, kind == Kind::failure);
  sink_->write(std::move(text), kind);
}

void Reporter::write_failure_text(std::string text) const {
  if (subject_ && !subject_->empty() && text.find(*subject_) == std::string::npos) {
    // The name goes in whole; the message gives way to it within the limit.
    std::string suffix = " (" + *subject_ + ")";
    if (suffix.size() >= kMessageLimit) suffix.resize(kMessageLimit / 2);
    if (text.size() + suffix.size() > kMessageLimit) text.resize(kMessageLimit - suffix.size());
    text += suffix;
  }
  write(std::move(text), Kind::failure);
}

void write_failure(const Reporter& to, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  to.write_failure_text(std::move(text));
}

void write_error(const Reporter& to, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  to.write(std::move(text), Reporter::Kind::failure);
}

void write_message(const Reporter& to, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  to.write(std::move(text), Reporter::Kind::chatter);
}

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

bool progress_on_terminal() { return stderr_is_terminal(); }

void Reporter::write_warning_text(std::string text) const {
  const Destination kind = sink_->kind();
  flush_held_progress();
  // On a terminal it stands apart from the progress line it follows.
  put(stderr, (kind == Destination::console && stderr_is_terminal() ? "\n" : "") + text + "\n");
  if (kind == Destination::file) write(std::move(text), Kind::failure);
}

void write_warning(const Reporter& to, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  to.write_warning_text(std::move(text));
}

void Reporter::write_progress_text(std::string text) const {
  if (sink_->kind() != Destination::console || !progress_) return;
  if (!stderr_is_terminal()) {
    ProgressState& state = progress_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (std::optional<std::string> line = state.log.offer(std::move(text), ProgressLog::Clock::now()))
      put(stderr, *line);
    return;
  }
  // Padded to 70 columns, and past a longer line drawn before it, so the
  // new line blanks out all of the old one.
  static std::mutex mutex;
  static std::size_t last_length = 0;
  std::lock_guard<std::mutex> lock(mutex);
  const std::size_t length = text.size();
  text.resize(std::max({length, kProgressWidth, last_length}), ' ');
  last_length = length;
  text.push_back('\r');
  put(stderr, text);
}

void write_progress(const Reporter& to, const char* format, ...) {
  if (to.kind() != Destination::console || !to.shows_progress()) return;
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  to.write_progress_text(std::move(text));
}

void flush_held_progress() {
  if (stderr_is_terminal()) return;
  ProgressState& state = progress_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (std::optional<std::string> line = state.log.take_held(ProgressLog::Clock::now())) put(stderr, *line);
}

void write_reply_timeout(int seconds) {
  write_message(Reporter::console(), "Host timeout.  No response was received in allotted timeframe (%d) seconds.", seconds);
}

}  // namespace brimlet
