/*
 * Creates uniquely named files, each of which ends up renamed over a target, left to the caller or
 * unlinked. A live TempFile keeps its directory open, so renaming and unlinking act on that same
 * directory even if its path changes meanwhile. A non-empty path_ marks ownership, and the
 * interrupt step borrows the directory descriptor, so forget() must run before either is given up.
 */
#include "platform/temp_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

namespace brimlet {

namespace {

// As many names as mkstemp tries before it gives up.
constexpr int kAttempts = 100;

std::string unique_suffix() {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  // GRND_NONBLOCK makes this fail rather than wait for entropy; clock and process id then serve,
  // as O_EXCL in create_in() catches a name already in use.
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    auto mix = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (static_cast<unsigned long long>(::getpid()) << 20);
    for (unsigned char& b : bytes) {
      mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<unsigned char>(mix >> 56);
    }
  }
  std::string suffix;
  // The size less one leaves out the terminating NUL, giving 62 letters: byte 200 becomes 200 % 62
  // = 14, which is 'O'.
  for (unsigned char b : bytes) suffix.push_back(kLetters[b % (sizeof kLetters - 1)]);
  return suffix;
}

}  // namespace

std::string system_temp_dir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

TempFile TempFile::create(const std::string& directory, std::string_view stem) {
  const std::string where = directory.empty() ? std::string(".") : directory;
  UniqueFd dir(::open(where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return {};
  return create_in(dir.get(), where, stem);
}

TempFile TempFile::create_in(int dir_fd, const std::string& directory, std::string_view stem) {
  TempFile t;
  // A duplicate of its own, so the caller may close dir_fd while the file lives.
  UniqueFd dir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir.valid()) return t;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name(stem);
    name.push_back('.');
    name.append(unique_suffix());
    int fd;
    int err = 0;
    CleanupStep step;
    {
      // No signal of this thread comes between the create and the arming.
      InterruptsHeld held;
      fd = ::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      // Saved at once, because arming the step and restoring the signal mask may change errno.
      err = errno;
      if (fd >= 0) step = CleanupStep::unlink_at(dir.get(), name.c_str());
    }
    if (fd < 0) {
      if (err == EEXIST) continue;
      errno = err;
      return t;
    }
    t.fd_.reset(fd);
    t.name_ = std::move(name);
    t.path_ = directory.empty() ? std::string(".") : directory;
    if (t.path_.back() != '/') t.path_.push_back('/');
    t.path_.append(t.name_);
    t.dir_ = std::move(dir);
    t.on_interrupt_ = std::move(step);
    return t;
  }
  errno = EEXIST;
  return t;
}

TempFile::TempFile(TempFile&& o) noexcept
    : path_(std::move(o.path_)),
      name_(std::move(o.name_)),
      dir_(std::move(o.dir_)),
      fd_(std::move(o.fd_)),
      on_interrupt_(std::move(o.on_interrupt_)) {
  // A moved-from string has unspecified content; unless cleared, the source could still count as
  // owner and unlink the file.
  o.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
    name_ = std::move(o.name_);
    dir_ = std::move(o.dir_);
    fd_ = std::move(o.fd_);
    on_interrupt_ = std::move(o.on_interrupt_);
    o.path_.clear();
  }
  return *this;
}

bool TempFile::commit_to(const std::string& target) {
  if (path_.empty()) return false;
  // The descriptor is gone even when the rename fails, but the name stays owned, so remove() can
  // still unlink it.
  fd_.reset();
  if (::renameat(dir_.get(), name_.c_str(), AT_FDCWD, target.c_str()) != 0) return false;
  forget();
  return true;
}

bool TempFile::commit_at(int dir_fd, const std::string& name) {
  if (path_.empty()) return false;
  fd_.reset();
  if (::renameat(dir_.get(), name_.c_str(), dir_fd, name.c_str()) != 0) return false;
  forget();
  return true;
}

std::string TempFile::release() {
  std::string p = path_;
  fd_.reset();
  forget();
  return p;
}

void TempFile::remove() {
  fd_.reset();
  if (!path_.empty()) {
    ::unlinkat(dir_.get(), name_.c_str(), 0);
    forget();
  }
}

void TempFile::forget() {
  // Disarmed first: the step holds the number of dir_'s descriptor, which another file could reuse
  // once closed.
  on_interrupt_.reset();
  path_.clear();
  name_.clear();
  dir_.reset();
}

WorkFile WorkFile::create(std::string_view stem) {
  WorkFile w;
  w.memory_.reset(::memfd_create(std::string(stem).c_str(), MFD_CLOEXEC));
  if (!w.memory_.valid()) w.file_ = TempFile::create_private(stem);
  return w;
}

}  // namespace brimlet
