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

#include <string>

#include "platform/unique_fd.h"

namespace brimlet {

// Returned instead of an errno (no errno is this large) when a walk met a
// link the rule does not follow.
inline constexpr int kLinkRefused = 0x10000;

struct WalkedPath {
  UniqueFd dir;           // the directory that holds `name` (an O_PATH descriptor)
  std::string dir_path;   // that directory as a path, for messages and work files
  std::string name;       // the last component, never a link that was followed
  bool through_link = false;  // a link was followed on the way
};

// Walks `path`, following the links the rule allows (the last component
// too). The last component need not exist. 0, an errno or kLinkRefused.
int walk_local_path(const std::string& path, WalkedPath& out);

// "Refusing to follow the link %s (owned by another user).", naming the
// link of this thread's last refusal.
std::string refused_link_message();

}  // namespace brimlet
