/*
 * Forks a child that gives up root for another user's ids, runs a callback there and passes its
 * result back as an exit status. The parent's wait is bounded, and link() is built on the same
 * run.
 */
#include "harness/other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brimlet::test {

OtherUser::OtherUser() {
  const passwd* pw = ::getpwnam("nobody");
  available = ::geteuid() == 0 && pw != nullptr && pw->pw_uid != 0;
  if (available) {
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
}

int OtherUser::run(const std::function<int()>& body) const {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The groups and the group id go first: after setuid() the child no longer has the right to
    // change them. Status 120 means the switch failed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(120);
    ::_exit(body());
  }
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

bool OtherUser::link(const std::string& dir, const std::string& target, const std::string& name) const {
  int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return false;
  int rc = run([&] { return ::symlinkat(target.c_str(), dir_fd, name.c_str()) == 0 ? 0 : 1; });
  ::close(dir_fd);
  return rc == 0;
}

}  // namespace brimlet::test
