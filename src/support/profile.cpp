#include "support/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/file_io.h"
#include "platform/link_rule.h"
#include "platform/unique_fd.h"

#include "platform/exit_code.h"
#include "platform/temp_file.h"
#include "platform/text_file.h"
#include "support/console_text.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {

std::string& profile_path_storage() {
  static std::string path = "brimlet.ini";
  return path;
}

// What one profile line is: a header names an application, a key line a key.
struct LineKind {
  bool header = false;
  std::string application;  // for a header
  bool key_line = false;
  std::string key;
  std::string value;
};

LineKind classify(const std::string& line) {
  LineKind k;
  if (line.empty()) return k;
  if (line[0] == '[') {
    k.header = true;
    std::size_t close = line.find(']', 1);
    k.application = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    return k;
  }
  std::size_t eq = line.find('=');
  if (eq != std::string::npos) {
    k.key_line = true;
    k.key = line.substr(0, eq);
    k.value = line.substr(eq + 1);
  }
  return k;
}

std::string cut(std::string_view text, std::size_t capacity) {
  std::size_t limit = capacity ? capacity - 1 : 0;
  return std::string(text.substr(0, limit));
}

std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A profile kept elsewhere through a symbolic link stays where it is: the
// link's target is rewritten rather than the link replaced by a file. The
// link is resolved under the protected-links rule, as every read is.
std::string rewrite_target(const std::string& file_name) {
  WalkedPath walked;
  if (walk_local_path(file_name, walked) != 0 || !walked.through_link || walked.kernel_link) return file_name;
  return walked.dir_path == "/" ? "/" + walked.name : walked.dir_path + "/" + walked.name;
}

}  // namespace

void set_profile_path(std::string path) { profile_path_storage() = std::move(path); }
const std::string& profile_path() { return profile_path_storage(); }

std::size_t read_profile_value(std::string_view application, std::string_view key,
                               std::string_view default_value, std::string& buffer,
                               std::size_t capacity, const std::string& file_name) {
  TextReader reader(file_name);
  if (reader.is_open()) {
    std::string line;
    std::string current_app;
    while (reader.next(line)) {
      LineKind k = classify(line);
      if (k.header) {
        current_app = k.application;
        continue;
      }
      if (k.key_line && equals_ignore_case(current_app, application) &&
          equals_ignore_case(k.key, key)) {
        buffer = cut(k.value, capacity);
        break;
      }
    }
  }
  if (buffer.empty()) buffer = cut(default_value, capacity);
  return buffer.size();
}

bool profile_get(std::string_view application, std::string_view key, std::string& buffer,
                 std::size_t capacity) {
  read_profile_value(application, key, "", buffer, capacity, profile_path());
  return !buffer.empty();
}

namespace {

// Only one DEFINE rewrites a profile at a time: the others wait for the
// lock (a bounded wait, so a stuck run cannot hang every later DEFINE).
// Readers need no lock; the rename keeps every read whole.
class ProfileLock {
 public:
  explicit ProfileLock(const std::string& profile) {
    // Read-only is enough for flock, and lets whoever may read the lock use it.
    fd_.reset(::open((profile + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_.valid()) return;
    // Root rewriting another user's profile leaves a lock that user can
    // still open: it belongs to the owner of the directory.
    struct stat dir {}, lock {};
    if (::geteuid() == 0 && ::stat(directory_of(profile).c_str(), &dir) == 0 &&
        ::fstat(fd_.get(), &lock) == 0 && lock.st_uid != dir.st_uid &&
        ::fchown(fd_.get(), dir.st_uid, dir.st_gid) != 0) {
      // The lock still serves this run.
    }
    for (int waited_ms = 0; waited_ms <= kWaitMs; waited_ms += kStepMs) {
      if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      ::usleep(kStepMs * 1000);
    }
  }
  [[nodiscard]] bool held() const { return held_; }

 private:
  static constexpr int kWaitMs = 10000;
  static constexpr int kStepMs = 5;
  UniqueFd fd_;  // closing it releases the lock
  bool held_ = false;
};

// The profile with one value set, replaced or deleted; false when the old
// file cannot be read as text.
bool rewritten_profile(std::string_view application, std::string_view key, std::string_view value,
                       const std::string& file_name, std::string& out) {
  const std::string key_line = std::string(key) + "=" + std::string(value) + "\n";
  bool done = false;
  bool in_app = false;
  bool had_lines = false;
  TextReader reader(file_name);
  // A UTF-16 profile would be rewritten into a file of two encodings.
  if (reader.not_text()) return false;
  if (reader.had_byte_order_mark()) out += "\xEF\xBB\xBF";
  std::string raw;
  while (reader.next_raw(raw)) {
    had_lines = true;
    std::string line = raw;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    LineKind k = classify(line);
    if (k.header) in_app = equals_ignore_case(k.application, application);
    if (!in_app) {
      out += raw + "\n";
    } else if (k.key_line && equals_ignore_case(k.key, key)) {
      if (!value.empty()) out += key_line;
      done = true;
    } else if (!line.empty()) {
      out += raw + "\n";
    } else {
      if (!done) {
        if (!value.empty()) out += key_line;
        done = true;
      }
      out += raw + "\n";
    }
  }
  if (!done && !value.empty()) {
    if (in_app) {
      out += key_line;
    } else {
      if (had_lines) out += "\n";
      out += "[" + std::string(application) + "]\n";
      out += key_line;
    }
  }
  return true;
}

// Another user's profile (root running DEFINE on it) that cannot be given
// back to its owner is rewritten in place rather than replaced by a file of
// the caller's.
bool write_in_place(const std::string& file_name, std::string_view text) {
  UniqueFd fd;
  if (open_local_file(file_name, O_WRONLY, 0, fd) != 0) return false;
  if (write_fully(fd.get(), text.data(), text.size()) != 0) return false;
  if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0) return false;
  return ::fsync(fd.get()) == 0;
}

// True when the profile text stores a password: a value of the password
// application, or a mail user entry with its password part.
bool holds_password(const std::string& text) {
  std::string application;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    LineKind k = classify(line);
    if (k.header) {
      application = k.application;
    } else if (k.key_line && !k.value.empty()) {
      if (equals_ignore_case(application, kPasswordApp)) return true;
      if (equals_ignore_case(application, kAppName) && equals_ignore_case(k.key, "DefaultPOP3Userid")) {
        std::size_t at = k.value.rfind('@');
        if (at != std::string::npos && at + 1 < k.value.size()) return true;
      }
    }
  }
  return false;
}

}  // namespace

bool write_profile_value(std::string_view application, std::string_view key,
                         std::string_view value, const std::string& profile_name, bool* made_private) {
  if (made_private) *made_private = false;
  const std::string file_name = rewrite_target(profile_name);
  ProfileLock lock(file_name);
  if (!lock.held()) return false;

  std::string text;
  if (!rewritten_profile(application, key, value, file_name, text)) return false;

  struct stat old {};
  const bool exists = ::stat(file_name.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  // The new profile is written beside the old one and renamed over it, so
  // the profile is always either the old file or the new one. It keeps the
  // old file's owner, group and mode; a new one is the owner's only.
  TempFile temp = TempFile::create(directory_of(file_name), "$$$$$$$$.$$$");
  if (!temp.valid()) return false;
  if (exists) {
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(temp.fd(), old.st_uid, old.st_gid) != 0) {
      temp.remove();
      return write_in_place(file_name, text);
    }
    // Passwords that group or others could read are the owner's alone from
    // now on; a profile without passwords keeps its mode.
    mode_t mode = old.st_mode & 07777;
    if ((mode & 077) != 0 && holds_password(text)) {
      mode = 0600;
      if (made_private) *made_private = true;
    }
    if (::fchmod(temp.fd(), mode) != 0) return false;
  }
  if (write_fully(temp.fd(), text.data(), text.size()) != 0 || ::fsync(temp.fd()) != 0) return false;
  return temp.commit_to(file_name);
}

int profile_put(std::string_view application, std::string_view key, std::string_view value,
                std::string_view shown_value, bool* made_private) {
  if (write_profile_value(application, key, value, profile_path(), made_private)) return 0;
  std::string text = "Error writing variable:\nApplication = \"" + std::string(application) +
                     "\"\nKey         = \"" + std::string(key) + "\"\nValue       = \"" +
                     std::string(shown_value) + "\"\nProfile     = \"" + profile_path() + "\"\n";
  say_text(text);
  return kProfileNotWritten;
}

int profile_put(std::string_view application, std::string_view key, std::string_view value) {
  return profile_put(application, key, value, value);
}

}  // namespace brimlet
