#include "mail/mail_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mail/mail_text.h"
#include "platform/file_io.h"
#include "platform/link_rule.h"
#include "platform/retrieval_target.h"
#include "platform/temp_file.h"
#include "support/text_file.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {

bool write_fd(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// Lines of a file exactly as stored, each with its LF (the last one may
// have none), read in large blocks.
class RawLineReader {
 public:
  explicit RawLineReader(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), block_(kBulkBlock) {}
  [[nodiscard]] bool is_open() const { return fd_.valid(); }
  [[nodiscard]] bool failed() const { return failed_; }
  bool next(std::string& line) {
    line.clear();
    for (;;) {
      if (pos_ < have_) {
        const char* start = block_.data() + pos_;
        const void* nl = std::memchr(start, '\n', have_ - pos_);
        std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : have_ - pos_;
        line.append(start, take);
        pos_ += take;
        if (nl) return true;
      }
      ssize_t n = ::read(fd_.get(), block_.data(), block_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) failed_ = true;
        return !line.empty();
      }
      have_ = static_cast<std::size_t>(n);
      pos_ = 0;
    }
  }

 private:
  UniqueFd fd_;
  std::vector<char> block_;
  std::size_t have_ = 0;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

MailSink::~MailSink() {
  if (in_message_) undo();
  close_file();
}

int MailSink::open(const std::string& path) {
  close_file();
  if (is_console_name(path)) {
    console_ = true;
    open_ = true;
    note_console_data();
    return 0;
  }
  WalkedPath walked;
  if (int err = walk_local_path(path, walked)) return err;
  int fd = ::openat(walked.dir.get(), walked.name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  bool created = false;
  if (fd < 0 && errno == ENOENT) {
    // Mail is private: a new mail file is for its owner only.
    fd = ::openat(walked.dir.get(), walked.name.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    created = fd >= 0;
  }
  if (fd < 0) return errno;
  fd_.reset(fd);
  dir_ = std::move(walked.dir);
  name_ = std::move(walked.name);
  created_ = created;
  struct stat st {};
  regular_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  start_ = regular_ ? st.st_size : 0;
  open_ = true;
  arm();
  return 0;
}

void MailSink::arm() {
  if (!regular_) {
    on_interrupt_.reset();
    return;
  }
  // An interrupt undoes the message as a failure would. The new step is
  // armed before the old one goes.
  on_interrupt_ = created_ && start_ == 0 ? CleanupStep::unlink_at(dir_.get(), name_.c_str())
                                          : CleanupStep::truncate(fd_.get(), start_);
}

int MailSink::fd() const { return console_ ? STDOUT_FILENO : fd_.get(); }

void MailSink::begin() {
  ok_ = open_;
  in_message_ = true;
  if (console_) std::fflush(stdout);
  struct stat st {};
  start_ = regular_ && ::fstat(fd_.get(), &st) == 0 ? st.st_size : 0;
  arm();
}

bool MailSink::write(std::string_view data) {
  if (!open_ || !ok_) return false;
  if (data.empty()) return true;
  if (!write_fd(fd(), data.data(), data.size())) ok_ = false;
  return ok_;
}

bool MailSink::write_line(std::string_view line) {
  std::string text(line);
  text.append("\r\n");
  return write(text);
}

bool MailSink::keep(bool durable) {
  if (!open_ || !ok_) {
    undo();
    return false;
  }
  in_message_ = false;
  if (console_) {
    close_file();
    return true;
  }
  if (durable && regular_ && ::fsync(fd_.get()) != 0) {
    ok_ = false;
    in_message_ = true;
    undo();
    return false;
  }
  // The message is whole: an interrupt from now on keeps it. The step goes
  // before the descriptor does.
  on_interrupt_.reset();
  // Closed after every message, so the next one goes to whatever file
  // then has the name, never into one that was moved away meanwhile.
  if (::close(fd_.release()) != 0) {
    // The data may never have reached the file: cut it off again.
    ok_ = false;
    if (regular_) fd_.reset(::openat(dir_.get(), name_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd_.valid()) arm();
    in_message_ = true;
    undo();
    return false;
  }
  close_file();
  return true;
}

void MailSink::undo() {
  in_message_ = false;
  if (open_ && !console_ && regular_) {
    if (created_ && start_ == 0) {
      // Nothing of ours would be left in it: the file goes again.
      ::unlinkat(dir_.get(), name_.c_str(), 0);
    } else if (fd_.valid() && ::ftruncate(fd_.get(), start_) != 0) {
      // Nothing more can be done; the message is reported as failed.
    }
  }
  close_file();
}

void MailSink::close_file() {
  on_interrupt_.reset();
  fd_.reset();
  dir_.reset();
  name_.clear();
  open_ = false;
  console_ = false;
  regular_ = false;
  created_ = false;
}

bool write_separator(const CommandRecord& record, MailSink& sink, const std::string& work_file,
                     int number, int count) {
  std::string separator = record.separator.str();
  if (separator.empty() || equals_ignore_case(separator, "default") || equals_ignore_case(separator, "def")) {
    std::string date, time;
    mail_now_text(date, time);
    char line[128];
    std::snprintf(line, sizeof line, "-=-=-=-=-=-= %s %s Message [%d of %d] =-=-=-=-=-=-", date.c_str(),
                  time.c_str(), number, count);
    return sink.write_line(line);
  }
  if (starts_with_ignore_case(separator, "hex ") || starts_with_ignore_case(separator, "hex-") ||
      starts_with_ignore_case(separator, "hex=")) {
    long long code = decimal_value(std::string_view(separator).substr(4));
    char c = static_cast<char>(static_cast<unsigned char>(((code % 256) + 256) % 256));
    return sink.write_line(std::string_view(&c, 1));
  }
  if (equals_ignore_case(separator, "unix")) {
    std::string from;
    find_header_value(work_file, "from", from, 100);
    if (!escape_from_lines(work_file)) return false;
    return sink.write_line("From " + from);
  }
  return sink.write_line(separator);
}

int find_header_value(const std::string& file_name, std::string_view name, std::string& value,
                      std::size_t size) {
  TextReader reader(file_name);
  if (!reader.is_open()) return 0;
  std::string line;
  while (reader.next(line)) {
    // The header block ends at the first empty line: a body line that looks
    // like a header is not the message's own.
    if (line.empty()) return 0;
    if (line.size() > name.size() && line[name.size()] == ':' && starts_with_ignore_case(line, name)) {
      std::size_t start = line.find_first_not_of(" \t", name.size() + 1);
      // Copied as it stands: a sender's "&name" must never pull a profile
      // value into the mail file.
      value = start == std::string::npos ? std::string() : line.substr(start);
      if (size > 0 && value.size() > size - 1) value.resize(size - 1);
      return 1;
    }
  }
  return 0;
}

int escape_from_lines(const std::string& file_name) {
  RawLineReader reader(file_name);
  if (!reader.is_open()) return 0;
  TempFile escaped = TempFile::create(directory_of(file_name), "$$$$$$$$.$$$");
  if (!escaped.valid()) return 0;
  std::string out;
  std::string line;
  bool any = false;
  bool ok = true;
  while (ok && reader.next(line)) {
    if (line.compare(0, 5, "From ") == 0) {
      out.push_back('>');
      any = true;
    }
    out.append(line);
    if (out.size() >= kBulkBlock) {
      ok = write_fd(escaped.fd(), out.data(), out.size());
      out.clear();
    }
  }
  if (ok && !out.empty()) ok = write_fd(escaped.fd(), out.data(), out.size());
  if (!ok || reader.failed()) return 0;
  if (!any) return 1;
  return escaped.commit_to(file_name) ? 1 : 0;
}

int select_headers(const CommandRecord& record, const std::string& work_file, MailSink& sink) {
  static constexpr std::string_view kKept[] = {"from:",       "date:",     "subject:",     "message-id:",
                                               "reply-to:",   "content-type:", "priority:"};
  TextReader reader(work_file);
  if (!reader.is_open()) return 0;
  std::string line;
  bool within_to = false;
  while (reader.next(line)) {
    bool to_line = starts_with_ignore_case(line, "to:");
    if (within_to || to_line) {
      if (!to_line && line.find(':') != std::string::npos) {
        within_to = false;  // the next header: judged below like any line
      } else {
        within_to = true;
        if (!sink.write_line(line)) return 201;
        continue;
      }
    }
    for (auto kept : kKept) {
      if (starts_with_ignore_case(line, kept)) {
        if (!sink.write_line(line)) return 201;
        break;
      }
    }
  }
  char bytes[40];
  std::snprintf(bytes, sizeof bytes, "Bytes: %d", record.mail_size);
  return sink.write_line(bytes) ? 0 : 201;
}

int append_file(const std::string& source, MailSink& sink) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return 0;
  std::vector<char> block(kBulkBlock);
  for (;;) {
    ssize_t n = ::read(in.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) return 1;
    if (!sink.write(std::string_view(block.data(), static_cast<std::size_t>(n)))) return 0;
  }
}

}  // namespace brimlet
