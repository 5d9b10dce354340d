#include "mailbox/mail_lock.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "platform/deadline.h"
#include "platform/file_io.h"
#include "platform/link_rule.h"

namespace brimlet {

namespace {

// Between two tries for a lock another holds.
constexpr int kRetryMs = 50;
// A dot-lock whose holder cannot be told alive is taken for stale at this
// age, as mail readers and liblockfile do.
constexpr long long kStaleSeconds = 5 * 60;
constexpr long long kRefreshSeconds = 60;

long long steady_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An open-file-description lock: it belongs to this descriptor alone, so
// closing another descriptor of the file (each message opens its own) does
// not drop it, and it conflicts with the fcntl locks of mail programs.
bool try_lock(int fd, short type, off_t start, off_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool busy(int error) { return error == EAGAIN || error == EACCES; }

// Tries `attempt` (which returns 0, kLockBusy or an errno) until it stops
// being busy or `deadline` passes.
template <class F>
int with_retries(const Deadline& deadline, F attempt) {
  for (;;) {
    int result = attempt();
    if (result != kLockBusy) return result;
    const int left = deadline.remaining_ms();
    if (left == 0) return kLockBusy;
    std::this_thread::sleep_for(std::chrono::milliseconds(left < kRetryMs ? left : kRetryMs));
  }
}

bool sync_dir(int dir) {
  UniqueFd d(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return d.valid() && (::fsync(d.get()) == 0 || errno == EINVAL || errno == EROFS);
}

// A dot-lock left by a holder that is gone: its process id names no live
// process, or it is older than kStaleSeconds (a holder refreshes it more
// often than that; one that does not is taken for dead, as mail readers
// and liblockfile do).
bool stale_dot_lock(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::time(nullptr) - st.st_mtime > kStaleSeconds) return true;
  char text[32] = {};
  ssize_t n = ::read(fd.get(), text, sizeof text - 1);
  long long pid = 0;
  bool digits = n > 0;
  for (ssize_t i = 0; i < n && text[i] != '\n'; ++i) {
    if (text[i] < '0' || text[i] > '9' || pid > INT_MAX) {
      digits = false;
      break;
    }
    pid = pid * 10 + (text[i] - '0');
  }
  return digits && pid > 0 && pid <= INT_MAX && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// A byte of the lock file for each account: far beyond any data, so the
// accounts' locks never meet the rewrite lock on byte 0.
off_t account_offset(std::string_view account) {
  std::uint64_t h = 1469598103934665603ULL;
  for (char c : account) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return static_cast<off_t>(1 + h % ((std::uint64_t{1} << 40) - 1));
}

}  // namespace

// ---------------------------------------------------------------- mail file

int MailFileLock::acquire(const std::string& path, int wait_ms) {
  release();
  const Deadline deadline(wait_ms);
  for (;;) {
    WalkedPath walked;
    if (int e = walk_local_path(path, walked)) return e;
    bool created = false;
    // Without blocking: a FIFO with no reader is left to the writes.
    UniqueFd fd(::openat(walked.dir.get(), walked.name.c_str(),
                         O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid() && errno == ENXIO) return 0;
    if (!fd.valid() && errno == ENOENT) {
      // Mail is private: a new mail file is for its owner only.
      fd.reset(::openat(walked.dir.get(), walked.name.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      created = fd.valid();
      if (!fd.valid() && errno == EEXIST) continue;  // made by another meanwhile
    }
    if (!fd.valid()) return errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return 0;  // a device or a FIFO: nothing to lock
    if (created) {
      // Armed before anything else can fail: a run cut short leaves no file
      // it made. The name is on the disk before any mail goes into it.
      file_cleanup_ = CleanupStep::unlink_at(walked.dir.get(), walked.name.c_str());
      if (!sync_dir(walked.dir.get())) {
        int error = errno ? errno : EIO;
        ::unlinkat(walked.dir.get(), walked.name.c_str(), 0);
        file_cleanup_.reset();
        return error;
      }
    }
    int locked = with_retries(deadline, [&] {
      if (try_lock(fd.get(), F_WRLCK, 0, 0)) return 0;
      return busy(errno) ? kLockBusy : errno;
    });
    if (locked != 0) {
      if (created) ::unlinkat(walked.dir.get(), walked.name.c_str(), 0);
      file_cleanup_.reset();
      return locked;
    }
    // The holder before us may have removed or replaced the file: the lock
    // must be on the file that has the name now.
    struct stat now {};
    if (::fstatat(walked.dir.get(), walked.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino) {
      file_cleanup_.reset();
      if (deadline.remaining_ms() == 0) return kLockBusy;
      continue;
    }
    fd_ = std::move(fd);
    dir_ = std::move(walked.dir);
    name_ = std::move(walked.name);
    device_ = st.st_dev;
    inode_ = st.st_ino;
    removable_ = created;
    break;
  }
  int dot = take_dot_lock(deadline.remaining_ms());
  if (dot != 0) {
    release();
    return dot;
  }
  return 0;
}

int MailFileLock::take_dot_lock(int wait_ms) {
  std::string name = name_ + ".lock";
  if (name.size() > NAME_MAX) return 0;  // no room for the name: fcntl alone
  const Deadline deadline(wait_ms);
  char pid[24];
  const int pid_length = std::snprintf(pid, sizeof pid, "%ld\n", static_cast<long>(::getpid()));
  return with_retries(deadline, [&]() -> int {
    UniqueFd fd(::openat(dir_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.valid()) {
      dot_cleanup_ = CleanupStep::unlink_at(dir_.get(), name.c_str());
      if (write_fully(fd.get(), pid, static_cast<std::size_t>(pid_length)) != 0) {
        // A dot-lock that says nothing still locks; mail readers read no pid.
      }
      dot_name_ = name;
      touched_ = steady_seconds();
      return 0;
    }
    if (errno != EEXIST) return 0;  // the directory does not let us: fcntl alone
    if (stale_dot_lock(dir_.get(), name)) {
      ::unlinkat(dir_.get(), name.c_str(), 0);
      return kLockBusy;  // tried again at once below the limit
    }
    return kLockBusy;
  });
}

bool MailFileLock::empty_file() {
  if (!fd_.valid()) return false;
  if (::ftruncate(fd_.get(), 0) != 0) return false;
  // As when the file was removed: an interrupt before the first message
  // leaves none.
  file_cleanup_ = CleanupStep::unlink_at(dir_.get(), name_.c_str());
  removable_ = true;
  return true;
}

void MailFileLock::refresh() {
  if (dot_name_.empty()) return;
  const long long now = steady_seconds();
  if (now - touched_ < kRefreshSeconds) return;
  touched_ = now;
  ::utimensat(dir_.get(), dot_name_.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
}

void MailFileLock::release() {
  if (fd_.valid() && removable_) {
    // Made or emptied by this run and still empty: it goes, as if this run
    // had never begun. Anything in it (ours, or another writer's) stays.
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0 && st.st_size == 0) ::unlinkat(dir_.get(), name_.c_str(), 0);
  }
  file_cleanup_.reset();
  if (!dot_name_.empty()) {
    ::unlinkat(dir_.get(), dot_name_.c_str(), 0);
    dot_name_.clear();
  }
  dot_cleanup_.reset();
  fd_.reset();  // the fcntl lock goes with the descriptor
  dir_.reset();
  name_.clear();
  removable_ = false;
}

// ---------------------------------------------------------------- state file

int StateFileLock::acquire(const std::string& state_path, std::string_view account, int wait_ms) {
  fd_.reset();
  WalkedPath walked;
  if (int e = walk_local_path(state_path + ".lock", walked)) return e;
  UniqueFd fd(::openat(walked.dir.get(), walked.name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  const off_t at = account_offset(account);
  int locked = with_retries(Deadline(wait_ms), [&] {
    if (try_lock(fd.get(), F_WRLCK, at, 1)) return 0;
    return busy(errno) ? kLockBusy : errno;
  });
  if (locked != 0) return locked;
  fd_ = std::move(fd);
  return 0;
}

StateFileLock::Rewrite StateFileLock::rewrite(int wait_ms) const {
  if (!fd_.valid()) return Rewrite(-1, false);
  int locked = with_retries(Deadline(wait_ms), [&] {
    if (try_lock(fd_.get(), F_WRLCK, 0, 1)) return 0;
    return busy(errno) ? kLockBusy : errno;
  });
  return Rewrite(fd_.get(), locked == 0);
}

StateFileLock::Rewrite::~Rewrite() {
  if (fd_ >= 0 && held_) {
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    ::fcntl(fd_, F_OFD_SETLK, &lock);
  }
}

}  // namespace brimlet
