/*
 * Opens local files by walking the path one component at a time, each from the descriptor of the
 * directory before it, and judging the owners of links and files in shared directories.
 * walk_local_path leaves the directory's descriptor and the last name in a WalkedPath;
 * open_in_directory then opens that name relative to the descriptor, so the path is not looked up
 * a second time. open_local_file and open_for_reading join the two steps, and only the latter
 * opens a kernel link. A refusal stores its text per thread and returns kLinkRefused.
 */
#include "platform/link_rule.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

namespace brimlet {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kLinkLimit = 40;

// Written only by a refusal and not cleared by success or an errno, so it is meaningful only right
// after kLinkRefused on the same thread.
thread_local std::string t_refused;

// Puts the components of `text` in front of the ones still to walk.
void push_front_components(std::deque<std::string>& queue, const std::string& text) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t slash = text.find('/', pos);
    if (slash == std::string::npos) slash = text.size();
    std::string part = text.substr(pos, slash - pos);
    // "a//./b" gives a and b. ".." is kept, since the walk can resolve it only once the links
    // before it are followed.
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    pos = slash + 1;
  }
  queue.insert(queue.begin(), parts.begin(), parts.end());
}

bool is_shared(const struct stat& dir) {
  // Both bits are needed: mode 1777 counts as shared, 0777 or 1755 does not.
  constexpr mode_t kShared = S_ISVTX | S_IWOTH;
  return (dir.st_mode & kShared) == kShared;
}

bool may_follow(const struct stat& link, const struct stat& dir) {
  if (!is_shared(dir)) return true;
  return link.st_uid == ::geteuid() || link.st_uid == dir.st_uid;
}

bool may_write(const struct stat& file, const struct stat& dir) {
  if (!is_shared(dir)) return true;
  const uid_t me = ::geteuid();
  return file.st_uid == me || file.st_uid == dir.st_uid || dir.st_uid == me;
}

bool on_proc(int dir) {
  struct statfs fs {};
  return ::fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

bool opens_for_writing(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC); }

std::string joined(const std::vector<std::string>& parts, bool absolute) {
  std::string text = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text.push_back('/');
    text.append(parts[i]);
  }
  return text.empty() ? std::string(".") : text;
}

UniqueFd open_start(bool absolute) {
  return UniqueFd(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

// One loop on purpose: each step's descriptor is the base of the next, and
// the queue, the links followed and the path reached change together; split
// up, every piece would carry the whole walk.
int walk_local_path(const std::string& path, WalkedPath& out) {
  out = WalkedPath{};
  if (path.empty()) return ENOENT;
  bool absolute = path.front() == '/';
  std::deque<std::string> queue;
  push_front_components(queue, path);
  std::vector<std::string> where;  // the directory reached, links resolved
  UniqueFd dir = open_start(absolute);
  if (!dir.valid()) return errno;
  int links = 0;
  std::string name;
  while (!queue.empty()) {
    std::string component = std::move(queue.front());
    queue.pop_front();
    const bool last = queue.empty();
    if (component == "..") {
      if (last) return EISDIR;
      UniqueFd up(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up.valid()) return errno;
      dir = std::move(up);
      // "a/.." drops a again; a ".." that starts a relative path is kept, so "../x" has the
      // directory path ".."; at the root nothing is added, as "/.." is "/".
      if (!where.empty() && where.back() != "..")
        where.pop_back();
      else if (!absolute)
        where.push_back("..");
      continue;
    }
    // With O_PATH and O_NOFOLLOW a link is opened itself, so the checks and the read below all
    // concern the same object.
    UniqueFd node(::openat(dir.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!node.valid()) {
      // Only the last component may be missing, so that the caller can create it; a missing
      // directory on the way is an error.
      if (errno == ENOENT && last) {
        name = std::move(component);
        break;
      }
      return errno;
    }
    struct stat st {};
    if (::fstat(node.get(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
      struct stat dir_st {};
      if (::fstat(dir.get(), &dir_st) != 0) return errno;
      if (!may_follow(st, dir_st)) {
        where.push_back(component);
        t_refused = "Refusing to follow the link " + joined(where, absolute) + " (owned by another user).";
        return kLinkRefused;
      }
      // Counted over the whole walk, so two links pointing at each other end with ELOOP at the
      // 41st link.
      if (++links > kLinkLimit) return ELOOP;
      if (on_proc(dir.get())) {
        // /proc/self/fd/0 reads "pipe:[...]": only the kernel can follow
        // its own links, and no user can plant one.
        if (last) {
          name = std::move(component);
          out.kernel_link = true;
          break;
        }
        UniqueFd followed(::openat(dir.get(), component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!followed.valid()) return errno;
        dir = std::move(followed);
        where.push_back(std::move(component));
        out.through_link = true;
        continue;
      }
      // Read from the link that was judged, not from whatever has its name now.
      std::vector<char> target(PATH_MAX + 1);
      // An empty name makes readlinkat read the link that the descriptor itself refers to.
      ssize_t n = ::readlinkat(node.get(), "", target.data(), target.size());
      if (n < 0) return errno;
      // A full buffer may hold a target that was cut short.
      if (static_cast<std::size_t>(n) >= target.size()) return ENAMETOOLONG;
      const std::string text(target.data(), static_cast<std::size_t>(n));
      if (text.empty()) return ENOENT;
      if (text.front() == '/') {
        // An absolute target starts again at the root; a relative one goes on from dir, which is
        // still the directory holding the link.
        dir = open_start(true);
        if (!dir.valid()) return errno;
        where.clear();
        absolute = true;
      }
      // With "z" left to walk, the target "x/y" makes the queue x, y, z, so links inside a target
      // are judged too.
      push_front_components(queue, text);
      out.through_link = true;
      continue;
    }
    if (last) {
      name = std::move(component);
      break;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    dir = std::move(node);
    where.push_back(std::move(component));
  }
  // The path ends in a directory ("/", "a/.." or a link to one).
  if (name.empty()) return EISDIR;
  out.dir = std::move(dir);
  out.dir_path = joined(where, absolute);
  out.name = std::move(name);
  return 0;
}

namespace {

int refuse_writing(const std::string& dir_path, const std::string& name) {
  const std::string shown = dir_path == "/" ? "/" + name : dir_path + "/" + name;
  t_refused = "Refusing to write to " + shown + " (owned by another user).";
  return kLinkRefused;
}

}  // namespace

int judge_for_writing(int dir, const std::string& dir_path, const std::string& name) {
  struct stat file {}, shared {};
  if (::fstatat(dir, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (::fstat(dir, &shared) != 0) return errno;
  return may_write(file, shared) ? 0 : refuse_writing(dir_path, name);
}

int open_in_directory(int dir, const std::string& dir_path, const std::string& name, int flags, mode_t mode,
                      UniqueFd& out, bool* created) {
  if (created) *created = false;
  const bool create = (flags & O_CREAT) != 0;
  const bool exclusive = create && (flags & O_EXCL) != 0;
  const bool truncate = (flags & O_TRUNC) != 0;
  // Creation and truncation are taken out: O_TRUNC in the open itself would empty another user's
  // file before its owner is checked.
  const int plain = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_CLOEXEC;
  // A file removed or made between the two opens is looked at again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!exclusive) {
      UniqueFd fd(::openat(dir, name.c_str(), plain));
      if (fd.valid()) {
        struct stat file {}, shared {};
        if (opens_for_writing(flags)) {
          if (::fstat(fd.get(), &file) != 0 || ::fstat(dir, &shared) != 0) return errno;
          if (!may_write(file, shared)) return refuse_writing(dir_path, name);
          if (truncate && S_ISREG(file.st_mode) && ::ftruncate(fd.get(), 0) != 0) return errno;
        }
        out = std::move(fd);
        return 0;
      }
      if (errno != ENOENT || !create) return errno;
    }
    // O_EXCL makes sure that the file is this call's own, so created is never true for one that
    // was there before.
    UniqueFd fd(::openat(dir, name.c_str(), plain | O_CREAT | O_EXCL, mode));
    if (fd.valid()) {
      if (created) *created = true;
      out = std::move(fd);
      return 0;
    }
    // EEXIST means that the name appeared after the first open; the next round opens and judges it
    // as an existing file.
    if (errno != EEXIST || exclusive) return errno;
  }
  return EEXIST;
}

int open_local_file(const std::string& path, int flags, mode_t mode, UniqueFd& out, bool* created) {
  WalkedPath walked;
  if (int err = walk_local_path(path, walked)) return err;
  if (walked.kernel_link) return ELOOP;
  return open_walked(walked, flags, mode, out, created);
}

int open_for_reading(const std::string& path, UniqueFd& out, int extra_flags) {
  WalkedPath walked;
  if (int err = walk_local_path(path, walked)) return err;
  const int flags = O_RDONLY | O_CLOEXEC | (extra_flags & O_NONBLOCK);
  if (walked.kernel_link) {
    // Without O_NOFOLLOW, as the kernel has to follow this link itself.
    out.reset(::openat(walked.dir.get(), walked.name.c_str(), flags));
    if (!out.valid()) return errno;
  } else if (int err = open_walked(walked, flags, 0, out)) {
    return err;
  }
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; once it is cleared, later
  // reads wait for data as usual.
  if (extra_flags & O_NONBLOCK) {
    const int now = ::fcntl(out.get(), F_GETFL);
    if (now >= 0) ::fcntl(out.get(), F_SETFL, now & ~O_NONBLOCK);
  }
  return 0;
}

std::string refused_link_message() { return t_refused; }

}  // namespace brimlet
