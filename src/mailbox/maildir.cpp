#include "mailbox/maildir.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mailbox/message_text.h"
#include "platform/durable_file.h"
#include "platform/link_rule.h"

namespace brimlet {

namespace {

constexpr std::size_t kWriteBlock = 64 * 1024;
constexpr const char* kSubdirs[] = {"cur", "new", "tmp"};

std::string without_trailing_slashes(const std::string& path) {
  std::size_t end = path.find_last_not_of('/');
  return end == std::string::npos ? std::string("/") : path.substr(0, end + 1);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes `name` in the directory open on `dir` unless it is there; 0 or errno.
int make_directory_at(int dir, const char* name) {
  if (::mkdirat(dir, name, 0700) == 0 || errno == EEXIST) return 0;
  return errno;
}

// Opens the directory `name` in `dir` without following a link.
int open_directory_at(int dir, const char* name, UniqueFd& out) {
  out.reset(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return out.valid() ? 0 : errno;
}

std::string host_part() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "localhost");
  std::string out;
  for (const char* p = host; *p; ++p) {
    if (*p == '/') out += "\\057";
    else if (*p == ':') out += "\\072";
    else out.push_back(*p);
  }
  return out;
}

}  // namespace

bool is_maildir_path(const std::string& path) {
  if (!path.empty() && path.back() == '/') return true;
  if (!is_directory(path)) return false;
  std::string base = without_trailing_slashes(path);
  for (const char* sub : kSubdirs)
    if (!is_directory(base + "/" + sub)) return false;
  return true;
}

int create_maildir(const std::string& path) {
  Maildir box;
  return box.open(path, true);
}

std::string maildir_unique_name() {
  // What stays the same for the whole run is worked out once: a run of
  // thousands of messages asks the system only for the time.
  static const std::string host = host_part();
  static const long pid = static_cast<long>(::getpid());
  static const unsigned long long seed = [] {
    unsigned long long r = 0;
    if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
      struct timeval t {};
      ::gettimeofday(&t, nullptr);
      r = static_cast<unsigned long long>(t.tv_usec) * 2654435761ULL ^ static_cast<unsigned long long>(pid);
    }
    return r;
  }();
  static std::atomic<unsigned long> count{0};
  const unsigned long n = ++count;
  // A different random part for each name (splitmix64 of seed and count).
  unsigned long long random = seed + n * 0x9E3779B97F4A7C15ULL;
  random = (random ^ (random >> 30)) * 0xBF58476D1CE4E5B9ULL;
  random = (random ^ (random >> 27)) * 0x94D049BB133111EBULL;
  random ^= random >> 31;
  struct timeval now {};
  ::gettimeofday(&now, nullptr);
  char text[128];
  std::snprintf(text, sizeof text, "%lld.M%ldP%ldQ%luR%016llx.", static_cast<long long>(now.tv_sec),
                static_cast<long>(now.tv_usec), pid, n, random);
  return text + host;
}

int Maildir::open(const std::string& path, bool create) {
  tmp_.reset();
  new_.reset();
  path_ = without_trailing_slashes(path);
  WalkedPath walked;
  if (int e = walk_local_path(path_, walked)) return e;
  if (create) {
    if (int e = make_directory_at(walked.dir.get(), walked.name.c_str())) return e;
  }
  UniqueFd box;
  if (int e = open_directory_at(walked.dir.get(), walked.name.c_str(), box)) return e;
  for (const char* sub : kSubdirs) {
    if (create) {
      if (int e = make_directory_at(box.get(), sub)) return e;
    }
  }
  UniqueFd cur;
  if (int e = open_directory_at(box.get(), "cur", cur)) return e;
  if (int e = open_directory_at(box.get(), "tmp", tmp_)) return e;
  if (int e = open_directory_at(box.get(), "new", new_)) {
    tmp_.reset();
    return e;
  }
  return 0;
}

int Maildir::sync_new() const {
  if (!new_.valid()) return EBADF;
  // Some file systems cannot sync a directory; their names are then as
  // durable as they will ever be.
  if (::fsync(new_.get()) != 0 && errno != EINVAL && errno != EROFS) return errno;
  return 0;
}

int MaildirMessage::open(const std::string& path) {
  abort();
  owned_ = std::make_unique<Maildir>();
  if (int e = owned_->open(path, false)) {
    owned_.reset();
    return e;
  }
  return open(*owned_);
}

int MaildirMessage::open(const Maildir& box) {
  abort();
  if (!box.is_open()) return EBADF;
  box_ = &box;
  // A name taken by another delivery is never overwritten: another is chosen.
  int error = EEXIST;
  for (int attempt = 0; attempt < 5; ++attempt) {
    name_ = maildir_unique_name();
    // The step that removes the file is armed before the file is made, so
    // no signal comes between the two; the name is this run's alone, so an
    // interrupt before the create removes nothing of anyone else's.
    on_interrupt_ = CleanupStep::unlink_at(box.tmp_fd(), name_.c_str());
    int fd = ::openat(box.tmp_fd(), name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    error = errno;
    if (fd < 0) on_interrupt_.reset();
    if (fd >= 0) {
      fd_.reset(fd);
      ok_ = true;
      cr_pending_ = false;
      out_.clear();
      final_path_.clear();
      return 0;
    }
    if (error != EEXIST) break;
  }
  name_.clear();
  return error;
}

bool MaildirMessage::write(std::string_view chunk) {
  if (!ok_) return false;
  const char* p = chunk.data();
  const std::size_t n = chunk.size();
  std::size_t i = 0;
  if (cr_pending_ && n > 0) {
    cr_pending_ = false;
    if (p[0] != '\n') out_.push_back('\r');
  }
  bool line_ended = false;
  while (i < n) i += append_local_line(out_, {p + i, n - i}, cr_pending_, line_ended);
  if (out_.size() >= kWriteBlock) return flush();
  return true;
}

bool MaildirMessage::finish_writing() {
  if (cr_pending_) out_.push_back('\r');
  cr_pending_ = false;
  if (!flush()) return false;
  // Only a hint to start the write-back: commit() syncs for certain.
  ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return true;
}

void MaildirBatch::add(std::unique_ptr<MaildirMessage> message, int tag) {
  waiting_.emplace_back(std::move(message), tag);
}

bool MaildirMessage::flush() {
  if (ok_ && write_fully(fd_.get(), out_.data(), out_.size()) != 0) ok_ = false;
  out_.clear();
  return ok_;
}

bool MaildirMessage::commit(bool durable) {
  if (!fd_.valid() || !box_) {
    errno = EBADF;
    return false;
  }
  if (cr_pending_) out_.push_back('\r');
  cr_pending_ = false;
  bool ok = flush() && ::fsync(fd_.get()) == 0;
  if (ok) ok = ::close(fd_.release()) == 0;
  // RENAME_NOREPLACE keeps another message that has the name; where the file
  // system cannot promise that, a hard link does (it fails on an existing name).
  if (ok && ::renameat2(box_->tmp_fd(), name_.c_str(), box_->new_fd(), name_.c_str(), RENAME_NOREPLACE) != 0) {
    ok = (errno == EINVAL || errno == ENOSYS) &&
         ::linkat(box_->tmp_fd(), name_.c_str(), box_->new_fd(), name_.c_str(), 0) == 0;
    if (ok) ::unlinkat(box_->tmp_fd(), name_.c_str(), 0);
  }
  if (!ok) {
    int error = errno;
    abort();
    errno = error;
    return false;
  }
  // In new/ now: an interrupt from here on keeps it.
  on_interrupt_.reset();
  final_path_ = box_->path() + "/new/" + name_;
  name_.clear();
  if (durable) {
    if (int e = box_->sync_new()) {
      // The message is whole in new/; only its durability is in doubt, and
      // the caller must not delete the server's copy.
      errno = e;
      return false;
    }
  }
  return true;
}

void MaildirMessage::abort() {
  fd_.reset();
  out_.clear();
  ok_ = false;
  if (!name_.empty() && box_) {
    ::unlinkat(box_->tmp_fd(), name_.c_str(), 0);
    name_.clear();
  }
  on_interrupt_.reset();
}

}  // namespace brimlet
