#pragma once
// Another user's ids, for tests of files and links made by someone else.
// Available when the tests run as root and the system has the user nobody.

#include <sys/types.h>

#include <functional>
#include <string>

namespace brimlet::test {

struct OtherUser {
  uid_t uid = 0;
  gid_t gid = 0;
  bool available = false;

  OtherUser();

  // Runs `body` in a child with this user's ids: its exit status, or -1
  // when it did not end within five seconds or ended otherwise.
  [[nodiscard]] int run(const std::function<int()>& body) const;
  // Makes the link `name` -> `target` in `dir` as this user. The directory
  // is passed open, so the user needs no way into its parents.
  [[nodiscard]] bool link(const std::string& dir, const std::string& target, const std::string& name) const;
};

}  // namespace brimlet::test
