#include "platform/retrieval_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "support/text_utils.h"

namespace brimlet {

bool is_console_name(const std::string& name) { return equals_ignore_case(name, "con"); }

namespace {
std::atomic<bool> g_console_data{false};
}

void note_console_data() { g_console_data.store(true); }
bool console_data_written() { return g_console_data.load(); }

namespace {
std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
std::string base_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

int RetrievalTarget::open(const std::string& path) {
  abort();
  target_ = path;
  if (is_console_name(path)) {
    console_ = true;
    open_ = true;
    note_console_data();
    return 0;
  }
  struct stat st {};
  std::string file = path;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // A link to a regular file: that file is replaced like any other, so a
    // failure leaves it whole, and the link stays a link.
    struct stat to {};
    if (::stat(path.c_str(), &to) == 0 && S_ISREG(to.st_mode)) {
      if (char* real = ::realpath(path.c_str(), nullptr)) {
        file = real;
        std::free(real);
        st = to;
      }
    }
  }
  if (::lstat(file.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      // A device, FIFO or other link: written where it is, never replaced.
      return open_in_place(path);
    }
    // Without write permission on the target the user could not have
    // written it either.
    if (::access(path.c_str(), W_OK) != 0) return errno;
    mode_ = static_cast<int>(st.st_mode & 07777);
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode_ = static_cast<int>(0666 & ~mask);
  }
  std::string stem = "." + base_of(file);
  if (stem.size() > 200) stem.resize(200);
  temp_ = TempFile::create(directory_of(file), stem);
  if (!temp_.valid()) {
    int err = errno ? errno : EIO;
    // A linked file in a directory we cannot add to is still written
    // where it is, as before.
    if (file != path) return open_in_place(path);
    return err;
  }
  target_ = file;
  open_ = true;
  return 0;
}

int RetrievalTarget::open_in_place(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return errno;
  in_place_.reset(fd);
  open_ = true;
  return 0;
}

int RetrievalTarget::fd() const {
  if (console_) return STDOUT_FILENO;
  if (in_place_.valid()) return in_place_.get();
  return temp_.fd();
}

bool RetrievalTarget::rewind() {
  if (!open_ || console_) return false;
  int fd = this->fd();
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0;
}

bool RetrievalTarget::commit() {
  if (!open_) return false;
  open_ = false;
  if (console_) return true;
  if (in_place_.valid()) {
    in_place_.reset();
    return true;
  }
  if (::fchmod(temp_.fd(), static_cast<mode_t>(mode_)) != 0) return false;
  return temp_.commit_to(target_);
}

void RetrievalTarget::abort() {
  open_ = false;
  console_ = false;
  in_place_.reset();
  temp_.remove();
}

}  // namespace brimlet
