#include "mailbox/mail_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mailbox/message_text.h"
#include "platform/file_io.h"
#include "platform/link_rule.h"
#include "platform/retrieval_target.h"
#include "platform/stdout_data.h"
#include "platform/temp_file.h"
#include "platform/text_file.h"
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

// Syncs the directory open (O_PATH) on `dir`, so a name made in it is on the
// disk. Some file systems cannot sync a directory; their names are then as
// durable as they will ever be.
bool sync_directory_at(int dir) {
  UniqueFd d(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.valid()) return false;
  return ::fsync(d.get()) == 0 || errno == EINVAL || errno == EROFS;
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
    reserve_stdout_for_data();
    return 0;
  }
  WalkedPath walked;
  if (int err = walk_local_path(path, walked)) return err;
  // Mail is private: a new mail file is for its owner only. Another user's
  // file in a shared directory is never appended to.
  UniqueFd opened;
  bool created = false;
  if (int err = open_walked(walked, O_WRONLY | O_APPEND | O_CREAT, 0600, opened, &created)) return err;
  const int fd = opened.get();
  fd_ = std::move(opened);
  dir_ = std::move(walked.dir);
  name_ = std::move(walked.name);
  created_ = created;
  struct stat st {};
  regular_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (expect_ && regular_ && (st.st_dev != expect_device_ || st.st_ino != expect_inode_)) {
    close_file();
    return ESTALE;
  }
  start_ = regular_ ? st.st_size : 0;
  end_ = start_;
  device_ = st.st_dev;
  inode_ = st.st_ino;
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
  on_interrupt_.note_end(end_, end_);
}

int MailSink::fd() const { return console_ ? STDOUT_FILENO : fd_.get(); }

void MailSink::begin() {
  ok_ = open_;
  in_message_ = true;
  if (console_) std::fflush(stdout);
  struct stat st {};
  start_ = regular_ && ::fstat(fd_.get(), &st) == 0 ? st.st_size : 0;
  end_ = start_;
  arm();
}

bool MailSink::write(std::string_view data) {
  if (!open_ || !ok_) return false;
  if (data.empty()) return true;
  if (regular_) on_interrupt_.note_end(end_, end_ + static_cast<off_t>(data.size()));
  if (!write_fd(fd(), data.data(), data.size())) {
    ok_ = false;
    // Part of it may be in: the file's end is as far as it got.
    struct stat st {};
    if (regular_ && ::fstat(fd_.get(), &st) == 0) end_ = st.st_size;
  } else {
    end_ += static_cast<off_t>(data.size());
  }
  if (regular_) on_interrupt_.note_end(end_, end_);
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
  if (!durable && regular_) {
    // Synced later, with the others, by sync_kept(): the descriptor stays
    // for that, so the sync reaches this file whatever has its name then.
    bool known = false;
    for (const auto& u : unsynced_) known = known || (u.device == device_ && u.inode == inode_);
    if (!known) {
      Unsynced u{device_, inode_, UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0)), UniqueFd()};
      if (created_) u.dir.reset(::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!u.file.valid() || (created_ && !u.dir.valid())) {
        // Without them no later sync is possible: this message is synced now.
        durable = true;
      } else {
        unsynced_.push_back(std::move(u));
      }
    }
  }
  if (durable && regular_ && ::fsync(fd_.get()) != 0) {
    ok_ = false;
    in_message_ = true;
    undo();
    return false;
  }
  if (durable && regular_ && created_ && !sync_directory_at(dir_.get())) {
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

int MailSink::sync_kept() {
  int error = 0;
  for (auto& u : unsynced_) {
    if (::fsync(u.file.get()) != 0 && errno != EINVAL && error == 0) error = errno;
    if (u.dir.valid() && ::fsync(u.dir.get()) != 0 && errno != EINVAL && errno != EROFS && error == 0) error = errno;
  }
  unsynced_.clear();
  return error;
}

void MailSink::undo() {
  in_message_ = false;
  if (open_ && !console_ && regular_) {
    struct stat st {};
    if (!fd_.valid() || ::fstat(fd_.get(), &st) != 0 || st.st_size != end_) {
      // Another writer appended after the message's part (or the file
      // cannot be judged): cutting it off would cut theirs off too.
      undo_refused_ = fd_.valid();
    } else if (created_ && start_ == 0) {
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

bool write_separator(const CommandRecord& record, MailSink& sink, int number, int count) {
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
  return sink.write_line(separator);
}

void HeaderSelector::feed(std::string_view chunk, std::string& out) {
  while (!chunk.empty()) {
    std::size_t lf = chunk.find('\n');
    std::string_view piece = chunk.substr(0, lf);
    // A line longer than the limit is judged by what of it is held.
    if (line_.size() < kLineLimit) line_.append(piece.substr(0, kLineLimit - line_.size()));
    if (lf == std::string_view::npos) return;
    end_line(out);
    chunk.remove_prefix(lf + 1);
  }
}

void HeaderSelector::end_line(std::string& out) {
  static constexpr std::string_view kKept[] = {"from:",     "date:",         "subject:", "message-id:",
                                               "reply-to:", "content-type:", "priority:"};
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  bool to_line = starts_with_ignore_case(line_, "to:");
  bool keep = false;
  if ((within_to_ || to_line) && (to_line || line_.find(':') == std::string::npos)) {
    // The To line itself, or one of its continuation lines.
    within_to_ = true;
    keep = true;
  } else {
    // Any other line, the next header after To included.
    within_to_ = false;
    for (auto kept : kKept) keep = keep || starts_with_ignore_case(line_, kept);
  }
  if (keep) out.append(line_).append("\r\n");
  line_.clear();
}

void HeaderSelector::finish(std::int64_t bytes, std::string& out) {
  if (!line_.empty()) end_line(out);
  out.append("Bytes: ").append(std::to_string(bytes)).append("\r\n");
}

void CrlfLines::feed(std::string_view chunk, std::string& out) {
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = chunk.find('\n', start);
    if (lf == std::string_view::npos) break;
    bool has_cr = lf > 0 ? chunk[lf - 1] == '\r' : after_cr_;
    if (!has_cr) {
      out.append(chunk.substr(start, lf - start)).append("\r\n");
      start = lf + 1;
    } else {
      out.append(chunk.substr(start, lf + 1 - start));
      start = lf + 1;
    }
  }
  out.append(chunk.substr(start));
  if (!chunk.empty()) after_cr_ = chunk.back() == '\r';
}

}  // namespace brimlet
