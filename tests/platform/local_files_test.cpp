// Local files that belong to someone else: links planted by another user
// in a sticky world-writable directory, and files replaced for their owner.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "harness/harness.h"
#include "harness/other_user.h"
#include "mailbox/mail_file.h"
#include "platform/link_rule.h"
#include "platform/retrieval_target.h"

namespace brimlet {
namespace {

using test::OtherUser;
using test::ScratchDir;

#define NEEDS_OTHER_USER(user)                                                               \
  if (!(user).available)                                                                     \
  GTEST_SKIP() << "needs root and the user nobody, to make files as another user"

struct stat stat_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Who owns the shared directory and the link in it, and whether the rule
// lets the link be followed.
struct LinkCase {
  const char* name;
  bool dir_is_other_users;
  mode_t dir_mode;
  bool link_is_other_users;
  bool link_is_directory;  // planted in place of a directory, not the file
  bool followed;
};

TEST(LinkRule, LinksInSharedDirectories) {
  OtherUser other;
  NEEDS_OTHER_USER(other);
  const LinkCase cases[] = {
      {"another user's link in a sticky directory", false, 01777, true, false, false},
      {"another user's link as a directory component", false, 01777, true, true, false},
      {"the caller's own link", true, 01777, false, false, true},
      {"the directory owner's link", true, 01777, true, false, true},
      {"another user's link where the directory is not sticky", false, 0777, true, false, true},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string root = std::filesystem::canonical(scratch.path()).string();
    auto file = [&](const std::string& name) { return root + "/" + name; };
    const std::string shared = file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.dir_mode), 0);
    if (c.dir_is_other_users) {
      ASSERT_EQ(::chown(shared.c_str(), other.uid, other.gid), 0);
    }
    ASSERT_EQ(::mkdir(file("private").c_str(), 0700), 0);
    test::write_file(file("private/victim.txt"), "the caller's own file\n");
    const std::string target = c.link_is_directory ? file("private") : file("private/victim.txt");
    if (c.link_is_other_users) {
      ASSERT_TRUE(other.link(shared, target, "report.txt"));
    } else {
      ASSERT_EQ(::symlink(target.c_str(), (shared + "/report.txt").c_str()), 0);
    }
    const std::string path = shared + (c.link_is_directory ? "/report.txt/victim.txt" : "/report.txt");

    WalkedPath walked;
    int rc = walk_local_path(path, walked);
    if (c.followed) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(walked.dir_path, file("private"));
      EXPECT_EQ(walked.name, "victim.txt");
      EXPECT_TRUE(walked.through_link);
      continue;
    }
    ASSERT_EQ(rc, kLinkRefused);
    EXPECT_EQ(refused_link_message(),
              "Refusing to follow the link " + shared + "/report.txt (owned by another user).");

    // Neither a retrieval nor a mail file writes anything then.
    RetrievalTarget retrieval;
    EXPECT_EQ(retrieval.open(path), kLinkRefused);
    MailSink mail;
    EXPECT_EQ(mail.open(path), kLinkRefused);
    EXPECT_EQ(test::read_file(file("private/victim.txt")), "the caller's own file\n");
    EXPECT_EQ(names_in(shared), std::vector<std::string>{"report.txt"});
    EXPECT_EQ(names_in(file("private")), std::vector<std::string>{"victim.txt"});
  }
}

// How links resolve once followed: the walk must end where the kernel's
// own lookup would.
TEST(LinkRule, WalkEndsWhereTheKernelWould) {
  ScratchDir dir;
  const std::string root = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directories(root + "/a/b");
  ASSERT_EQ(::symlink("../a/b", (root + "/a/up").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/a").c_str(), (root + "/abs").c_str()), 0);
  ASSERT_EQ(::symlink("abs/up", (root + "/chain").c_str()), 0);
  ASSERT_EQ(::symlink("b/new.txt", (root + "/a/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop2", (root + "/loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", (root + "/loop2").c_str()), 0);
  struct Case {
    const char* path;
    int rc;
    const char* dir;  // below the scratch directory
    const char* name;
  };
  const Case cases[] = {
      {"a/up/x.txt", 0, "/a/b", "x.txt"},
      {"chain/x.txt", 0, "/a/b", "x.txt"},
      {"abs/b/../up/./x.txt", 0, "/a/b", "x.txt"},
      {"a/dangling", 0, "/a/b", "new.txt"},
      {"loop1", ELOOP, "", ""},
      {"a/b/..", EISDIR, "", ""},
      {"a/missing/x.txt", ENOENT, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    WalkedPath walked;
    EXPECT_EQ(walk_local_path(root + "/" + c.path, walked), c.rc);
    if (c.rc != 0) continue;
    EXPECT_EQ(walked.dir_path, root + c.dir);
    EXPECT_EQ(walked.name, c.name);
    struct stat by_walk {}, by_kernel {};
    ASSERT_EQ(::fstat(walked.dir.get(), &by_walk), 0);
    ASSERT_EQ(::stat((root + c.dir).c_str(), &by_kernel), 0);
    EXPECT_EQ(by_walk.st_ino, by_kernel.st_ino);
  }
}

// Reads walk the same way, and still reach what only the kernel can
// follow: /dev/stdin and the like lead through /proc's links to a pipe.
TEST(LinkRule, ReadsFollowTheKernelsOwnLinks) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "piped", 5), 5);
  ::close(ends[1]);
  for (const std::string& path : {"/dev/fd/" + std::to_string(ends[0]), "/proc/self/fd/" + std::to_string(ends[0])}) {
    SCOPED_TRACE(path);
    UniqueFd fd;
    ASSERT_EQ(open_for_reading(path, fd), 0);
    char buf[8] = {};
    EXPECT_EQ(::read(fd.get(), buf, sizeof buf), path[1] == 'd' ? 5 : 0);  // the first read empties the pipe
  }
  ::close(ends[0]);
  ScratchDir dir;
  UniqueFd fd;
  EXPECT_EQ(open_for_reading(dir.file("missing"), fd), ENOENT);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // Judged before it is read: a FIFO without a writer does not hold the open up.
  EXPECT_EQ(open_for_reading(dir.file("fifo"), fd, O_NONBLOCK), 0);
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
}

// An existing file in a sticky world-writable directory is opened for
// writing only when it is the caller's or the directory owner's, or the
// caller owns the directory; reading it, and making a new one, is always
// allowed.
TEST(LinkRule, WritingOthersFilesInSharedDirectories) {
  OtherUser other;
  NEEDS_OTHER_USER(other);
  constexpr uid_t kThirdUser = 54321;
  const struct {
    const char* name;
    uid_t dir_owner;
    mode_t dir_mode;
    bool refused;
  } cases[] = {
      {"a third user's sticky directory", kThirdUser, 01777, true},
      {"the file owner's directory", other.uid, 01777, false},
      {"the caller's directory", 0, 01777, false},
      {"not sticky", kThirdUser, 0777, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string shared = scratch.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.dir_mode), 0);
    ASSERT_EQ(::chown(shared.c_str(), c.dir_owner, c.dir_owner), 0);
    const std::string theirs = shared + "/theirs.txt";
    test::write_file(theirs, "theirs");
    ASSERT_EQ(::chown(theirs.c_str(), other.uid, other.gid), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
    for (int flags : {O_WRONLY | O_APPEND, O_WRONLY | O_TRUNC, O_RDWR | O_CREAT}) {
      UniqueFd fd;
      EXPECT_EQ(open_local_file(theirs, flags, 0600, fd), c.refused ? kLinkRefused : 0) << flags;
    }
    if (c.refused) {
      EXPECT_EQ(refused_link_message(), "Refusing to write to " + theirs + " (owned by another user).");
      RetrievalTarget target;
      EXPECT_EQ(target.open(theirs), kLinkRefused);
      EXPECT_EQ(test::read_file(theirs), "theirs");  // not truncated either
    }
    UniqueFd fd;
    EXPECT_EQ(open_for_reading(theirs, fd), 0);
    bool created = false;
    EXPECT_EQ(open_local_file(shared + "/new.txt", O_WRONLY | O_CREAT, 0600, fd, &created), 0);
    EXPECT_TRUE(created);
  }
}

TEST(RetrievalTarget, ReplacementKeepsOwnerGroupAndMode) {
  OtherUser other;
  NEEDS_OTHER_USER(other);
  ScratchDir dir;
  dir.write("theirs.txt", "old");
  ASSERT_EQ(::chown(dir.file("theirs.txt").c_str(), other.uid, other.gid), 0);
  ASSERT_EQ(::chmod(dir.file("theirs.txt").c_str(), 02640), 0);

  RetrievalTarget target;
  ASSERT_EQ(target.open(dir.file("theirs.txt")), 0);
  ASSERT_EQ(::write(target.fd(), "new data", 8), 8);
  ASSERT_TRUE(target.commit());
  struct stat st = stat_of(dir.file("theirs.txt"));
  EXPECT_EQ(st.st_uid, other.uid);
  EXPECT_EQ(st.st_gid, other.gid);
  EXPECT_EQ(st.st_mode & 07777, 02640u);
  EXPECT_EQ(dir.read("theirs.txt"), "new data");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"theirs.txt"});
}

// A caller who may write another user's file but cannot give a new file
// that owner has the data copied into the old file instead.
TEST(RetrievalTarget, WritesInPlaceWhereTheOwnerCannotBeKept) {
  OtherUser other;
  NEEDS_OTHER_USER(other);
  ScratchDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const std::string open_dir = dir.file("open");
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  test::write_file(open_dir + "/roots.txt", "old contents, longer than the new");
  ASSERT_EQ(::chmod((open_dir + "/roots.txt").c_str(), 0666), 0);
  const ino_t inode = stat_of(open_dir + "/roots.txt").st_ino;

  int rc = other.run([&] {
    RetrievalTarget target;
    if (target.open(open_dir + "/roots.txt") != 0) return 1;
    if (::write(target.fd(), "new data", 8) != 8) return 2;
    // Until the commit the old file is untouched.
    if (test::read_file(open_dir + "/roots.txt") != "old contents, longer than the new") return 3;
    return target.commit() ? 0 : 4;
  });
  EXPECT_EQ(rc, 0);
  struct stat st = stat_of(open_dir + "/roots.txt");
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(test::read_file(open_dir + "/roots.txt"), "new data");
  EXPECT_EQ(names_in(open_dir), std::vector<std::string>{"roots.txt"});
}

}  // namespace
}  // namespace brimlet
