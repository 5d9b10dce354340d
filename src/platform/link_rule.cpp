#include "platform/link_rule.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

namespace brimlet {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kLinkLimit = 40;

thread_local std::string t_refused_link;

// Puts the components of `text` in front of the ones still to walk.
void push_front_components(std::deque<std::string>& queue, const std::string& text) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t slash = text.find('/', pos);
    if (slash == std::string::npos) slash = text.size();
    std::string part = text.substr(pos, slash - pos);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    pos = slash + 1;
  }
  queue.insert(queue.begin(), parts.begin(), parts.end());
}

bool may_follow(const struct stat& link, const struct stat& dir) {
  constexpr mode_t kShared = S_ISVTX | S_IWOTH;
  if ((dir.st_mode & kShared) != kShared) return true;
  return link.st_uid == ::geteuid() || link.st_uid == dir.st_uid;
}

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
      if (!where.empty() && where.back() != "..")
        where.pop_back();
      else if (!absolute)
        where.push_back("..");
      continue;
    }
    UniqueFd node(::openat(dir.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!node.valid()) {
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
        t_refused_link = joined(where, absolute);
        return kLinkRefused;
      }
      if (++links > kLinkLimit) return ELOOP;
      // Read from the link that was judged, not from whatever has its name now.
      std::vector<char> target(PATH_MAX + 1);
      ssize_t n = ::readlinkat(node.get(), "", target.data(), target.size());
      if (n < 0) return errno;
      if (static_cast<std::size_t>(n) >= target.size()) return ENAMETOOLONG;
      const std::string text(target.data(), static_cast<std::size_t>(n));
      if (text.empty()) return ENOENT;
      if (text.front() == '/') {
        dir = open_start(true);
        if (!dir.valid()) return errno;
        where.clear();
        absolute = true;
      }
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

std::string refused_link_message() {
  return "Refusing to follow the link " + t_refused_link + " (owned by another user).";
}

}  // namespace brimlet
