#include "platform/retrieval_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/file_io.h"
#include "platform/link_rule.h"
#include "platform/signal_cleanup.h"
#include "platform/stdout_data.h"

namespace brimlet {

bool is_console_name(const std::string& name) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return name.size() == 3 && lower(name[0]) == 'c' && lower(name[1]) == 'o' && lower(name[2]) == 'n';
}

std::string open_error_text(int err) {
  if (err == ENXIO) return "it is a FIFO that nothing reads from";
  return std::strerror(err);
}

namespace {
// Blocks of the copy into a file that cannot be replaced.
constexpr std::size_t kCopyBlock = 64 * 1024;
}  // namespace

int RetrievalTarget::open(const std::string& path) { return open_as(path, false); }

int RetrievalTarget::open_as(const std::string& path, bool resumable) {
  abort();
  if (is_console_name(path)) {
    console_ = true;
    open_ = true;
    reserve_stdout_for_data();
    return 0;
  }
  if (int err = open_directory(path)) return err;
  const bool through_link = through_link_;
  struct stat st {};
  if (::fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A link that appeared after the walk is never followed.
    if (S_ISLNK(st.st_mode)) return ELOOP;
    // A device or FIFO: written where it is, never replaced.
    if (!S_ISREG(st.st_mode)) return open_in_place();
    // Without write permission on the target the user could not have
    // written it either.
    if (::faccessat(dir_.get(), name_.c_str(), W_OK, 0) != 0) return errno;
    existed_ = true;
    owner_ = st.st_uid;
    group_ = st.st_gid;
    mode_ = st.st_mode & 07777;
  } else if (errno == ENOENT) {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode_ = 0666 & ~mask;
  } else {
    return errno;
  }
  if (resumable && record_name().size() <= NAME_MAX) return open_partial();
  std::string stem = "." + name_;
  if (stem.size() > 200) stem.resize(200);
  temp_ = TempFile::create_in(dir_.get(), dir_path_, stem);
  if (!temp_.valid()) {
    int err = errno ? errno : EIO;
    // A linked file in a directory we cannot add to is still written
    // where it is, as before.
    if (through_link && existed_) return open_in_place();
    return err;
  }
  open_ = true;
  return 0;
}

int RetrievalTarget::open_directory(const std::string& path) {
  WalkedPath walked;
  if (int err = walk_local_path(path, walked)) return err;
  // Another user's file in a shared directory is never written for them.
  if (int err = judge_for_writing(walked.dir.get(), walked.dir_path, walked.name)) return err;
  dir_ = std::move(walked.dir);
  dir_path_ = walked.dir_path;
  name_ = walked.name;
  through_link_ = walked.through_link;
  return 0;
}

int RetrievalTarget::open_resumable(const std::string& path) { return open_as(path, true); }

int RetrievalTarget::open_partial() {
  const std::string partial = "." + name_ + ".part";
  UniqueFd fd;
  // The partial is the caller's own: the link rule and the shared
  // directory's rule hold for it as for the target.
  if (int err = open_in_directory(dir_.get(), dir_path_, partial, O_RDWR | O_CREAT, 0600, fd)) {
    abort();
    return err;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    abort();
    return EINVAL;
  }
  partial_ = std::move(fd);
  partial_name_ = partial;
  open_ = true;
  return 0;
}

std::int64_t RetrievalTarget::partial_size() const {
  struct stat st {};
  if (!partial_.valid() || ::fstat(partial_.get(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

std::string RetrievalTarget::partial_record() const {
  if (!partial_.valid()) return {};
  UniqueFd fd;
  if (open_in_directory(dir_.get(), dir_path_, record_name(), O_RDONLY, 0, fd) != 0) return {};
  // A record is a few short lines; anything longer is no record of ours.
  char text[4096];
  std::size_t length = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), text + length, sizeof text - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
    if (length == sizeof text) return {};
  }
  return std::string(text, length);
}

bool RetrievalTarget::start_partial(const std::string& record) {
  if (!partial_.valid()) return false;
  if (::ftruncate(partial_.get(), 0) != 0 || ::lseek(partial_.get(), 0, SEEK_SET) != 0) return false;
  UniqueFd fd;
  if (int err = open_in_directory(dir_.get(), dir_path_, record_name(), O_WRONLY | O_CREAT | O_TRUNC, 0600, fd)) {
    errno = err == kLinkRefused ? EPERM : err;
    return false;
  }
  if (int err = write_fully(fd.get(), record.data(), record.size())) {
    errno = err;
    return false;
  }
  return ::close(fd.release()) == 0;
}

bool RetrievalTarget::continue_partial() {
  return partial_.valid() && ::lseek(partial_.get(), 0, SEEK_END) >= 0;
}

int RetrievalTarget::open_in_place() {
  // Without blocking: a FIFO nobody reads fails here (ENXIO), before any
  // request, instead of holding the run up until a reader comes.
  UniqueFd fd;
  if (int err = open_in_directory(dir_.get(), dir_path_, name_, O_WRONLY | O_TRUNC | O_NONBLOCK, 0, fd))
    return err;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  in_place_ = std::move(fd);
  open_ = true;
  return 0;
}

int RetrievalTarget::fd() const {
  if (console_) return STDOUT_FILENO;
  if (partial_.valid()) return partial_.get();
  if (in_place_.valid()) return in_place_.get();
  return temp_.fd();
}

bool RetrievalTarget::rewind() {
  if (!open_ || console_) return false;
  if (partial_.valid()) return ::ftruncate(partial_.get(), 0) == 0 && ::lseek(partial_.get(), 0, SEEK_SET) == 0;
  int fd = this->fd();
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0;
}

namespace {

constexpr const char* kTagAttribute = "user.brimlet.etag";

// The file open on `fd` gets the modification time `seconds` (access time
// now); -1 leaves it alone.
bool set_file_time(int fd, std::int64_t seconds) {
  if (seconds < 0) return true;
  const timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(seconds), 0}};
  return ::futimens(fd, times) == 0;
}

}  // namespace

bool RetrievalTarget::commit() {
  if (!open_) return false;
  open_ = false;
  if (console_) return true;
  if (in_place_.valid()) {
    in_place_.reset();
    return true;
  }
  const int data = fd();
  if (!set_file_time(data, mtime_)) return false;
  // Best effort: a file system without user attributes keeps no tag.
  if (!tag_.empty()) ::fsetxattr(data, kTagAttribute, tag_.data(), tag_.size(), 0);
  if (existed_) {
    struct stat mine {};
    if (::fstat(data, &mine) != 0) return false;
    // The replacement is the old file's, not the caller's: a root cron job
    // must not take another user's file over.
    if ((mine.st_uid != owner_ || mine.st_gid != group_) && ::fchown(data, owner_, group_) != 0) {
      if (errno != EPERM) return false;
      return copy_into_target();
    }
  }
  // After fchown, which clears the set-id bits.
  if (::fchmod(data, mode_) != 0) return false;
  if (!partial_.valid()) return temp_.commit_at(dir_.get(), name_);
  if (::renameat(dir_.get(), partial_name_.c_str(), dir_.get(), name_.c_str()) != 0) return false;
  drop_partial_record();
  return true;
}

void RetrievalTarget::drop_partial_record() {
  ::unlinkat(dir_.get(), record_name().c_str(), 0);
  partial_.reset();
  partial_name_.clear();
}

bool RetrievalTarget::copy_into_target() {
  // The file keeps its owner by keeping its inode; no interrupt cuts the
  // copy in half.
  InterruptsHeld held;
  UniqueFd out;
  if (open_in_directory(dir_.get(), dir_path_, name_, O_WRONLY, 0, out) != 0) return false;
  const int data = fd();
  if (::lseek(data, 0, SEEK_SET) != 0 || ::ftruncate(out.get(), 0) != 0) return false;
  std::vector<char> block(kCopyBlock);
  for (;;) {
    ssize_t n = ::read(data, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), block.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      done += w;
    }
  }
  if (!set_file_time(out.get(), mtime_)) return false;
  if (::close(out.release()) != 0) return false;
  temp_.remove();
  if (partial_.valid()) {
    ::unlinkat(dir_.get(), partial_name_.c_str(), 0);
    drop_partial_record();
  }
  return true;
}

void RetrievalTarget::abort() {
  open_ = false;
  mtime_ = -1;
  tag_.clear();
  console_ = false;
  existed_ = false;
  in_place_.reset();
  temp_.remove();
  partial_.reset();
  partial_name_.clear();
  through_link_ = false;
  dir_.reset();
  dir_path_.clear();
  name_.clear();
}

LocalStamp local_stamp_of(const std::string& path) {
  LocalStamp stamp;
  UniqueFd fd;
  struct stat st {};
  if (open_for_reading(path, fd, O_NONBLOCK) != 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return stamp;
  stamp.mtime = static_cast<std::int64_t>(st.st_mtime);
  char tag[512];
  const ssize_t n = ::fgetxattr(fd.get(), kTagAttribute, tag, sizeof tag);
  if (n > 0) stamp.tag.assign(tag, static_cast<std::size_t>(n));
  return stamp;
}

}  // namespace brimlet
