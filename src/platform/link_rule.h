#pragma once
// Local paths the program writes to, walked one component at a time under
// the protected-links rule, whatever the system's own setting: a symbolic
// link in a sticky world-writable directory (/tmp) is followed only when
// its owner is the caller or the directory's owner, so no other user can
// point a file the program writes at a file of the caller's. The rule holds
// for every component, not only the last: a planted link in place of a
// directory would redirect the write as well. Each component is opened
// without following it and judged by what was opened, so no other user can
// swap a link in between the check and the use.
//
// Reads follow the same rule: a file the program sends, trusts or takes
// its settings from is never one another user pointed it at. And an
// existing file in such a directory is opened for writing only when it
// belongs to the caller or the directory's owner, or the caller owns the
// directory (the kernel's protected_regular rule, whatever its setting).

#include <sys/types.h>

#include <string>

#include "platform/unique_fd.h"

namespace brimlet {

// Returned instead of an errno (no errno is this large) when a walk met a
// link the rule does not follow, or an open met a file the rule does not
// let the caller write.
inline constexpr int kLinkRefused = 0x10000;

struct WalkedPath {
  UniqueFd dir;           // the directory that holds `name` (an O_PATH descriptor)
  std::string dir_path;   // that directory as a path, for messages and work files
  std::string name;       // the last component, never a link that was followed
  bool through_link = false;  // a link was followed on the way
  // `name` is a link of the kernel's own (/proc/self/fd/N, behind
  // /dev/stdin): no other user can plant one, and only the kernel can
  // follow it, so only open_for_reading opens it.
  bool kernel_link = false;
};

// Walks `path`, following the links the rule allows (the last component
// too). The last component need not exist. 0, an errno or kLinkRefused.
int walk_local_path(const std::string& path, WalkedPath& out);

// Opens `name` in the directory `dir` (`dir_path` names it in messages)
// with `flags` (open(2)'s, O_NOFOLLOW and O_CLOEXEC added). An existing
// file opened for writing is judged by what was opened before anything is
// truncated (O_TRUNC) or written; O_CREAT makes a missing file with `mode`
// (`created` then true). 0 with `out` open, an errno, or kLinkRefused.
int open_in_directory(int dir, const std::string& dir_path, const std::string& name, int flags, mode_t mode,
                      UniqueFd& out, bool* created = nullptr);
inline int open_walked(const WalkedPath& walked, int flags, mode_t mode, UniqueFd& out, bool* created = nullptr) {
  return open_in_directory(walked.dir.get(), walked.dir_path, walked.name, flags, mode, out, created);
}

// Whether `name` in `dir`, when it exists, may be opened for writing under
// the rule: 0, or kLinkRefused (the refusal's message set).
int judge_for_writing(int dir, const std::string& dir_path, const std::string& name);

// Walks `path` and opens it: open_walked's results.
int open_local_file(const std::string& path, int flags, mode_t mode, UniqueFd& out, bool* created = nullptr);

// Every local file the program reads is opened here: read-only, its path
// walked under the rule. `extra_flags` may add O_NONBLOCK (the caller then
// judges what it opened before it reads; the flag is cleared again). 0,
// an errno, or kLinkRefused.
int open_for_reading(const std::string& path, UniqueFd& out, int extra_flags = 0);

// The message of this thread's last refusal: "Refusing to follow the link
// %s (owned by another user).", or for a file it may not write "Refusing
// to write to %s (owned by another user)."
std::string refused_link_message();

}  // namespace brimlet
