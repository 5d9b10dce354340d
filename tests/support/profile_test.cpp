#include "support/profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness/harness.h"

namespace brimlet {
namespace {

std::string read(const std::string& app, const std::string& key, const std::string& file,
                 std::string buffer = "", std::size_t capacity = 500) {
  read_profile_value(app, key, "", buffer, capacity, file);
  return buffer;
}

TEST(Profile, Reading) {
  test::ScratchDir dir;
  const std::string f = dir.file("p.ini");
  dir.write("p.ini", "top=level\n[Brimlet]\r\nFTPServerAddress=ftp.example\r\n"
                     "a=b=c\n k = v \nlong=" + std::string(60, 'x') + "\nempty=\n"
                     "[Other]\nk=other\n[BRIMLET]\nlate=yes\n");
  EXPECT_EQ(read("brimlet", "ftpserveraddress", f), "ftp.example");
  EXPECT_EQ(read("Brimlet", "a", f), "b=c");
  EXPECT_EQ(read("Brimlet", " k ", f), " v ");
  EXPECT_EQ(read("Brimlet", "k", f), "");
  EXPECT_EQ(read("Brimlet", "long", f, "", 41), std::string(40, 'x'));
  EXPECT_EQ(read("Brimlet", "missing", f, "kept"), "kept");
  EXPECT_EQ(read("Brimlet", "late", f), "yes");  // a second header of the same name
  EXPECT_EQ(read("", "top", f), "level");
  EXPECT_EQ(read("Brimlet", "x", dir.file("absent.ini")), "");
  std::string buf;
  EXPECT_EQ(read_profile_value("Brimlet", "missing", "dflt", buf, 3, f), 2u);
  EXPECT_EQ(buf, "df");
}

struct RewriteCase {
  const char* name;
  const char* before;  // nullptr: no file
  const char* app;
  const char* key;
  const char* value;
  const char* after;
};

TEST(Profile, Rewriting) {
  const RewriteCase cases[] = {
      {"creates", nullptr, "Brimlet", "k", "v", "[Brimlet]\nk=v\n"},
      {"new application", "[A]\nx=1\n", "Brimlet", "k", "v", "[A]\nx=1\n\n[Brimlet]\nk=v\n"},
      {"replace in place", "[Brimlet]\na=1\nk=old\nb=2\n\n[B]\nk=z\n", "brimlet", "K", "new",
       "[Brimlet]\na=1\nK=new\nb=2\n\n[B]\nk=z\n"},
      {"before empty line", "[Brimlet]\na=1\n\n[B]\nk=z\n", "Brimlet", "k", "v",
       "[Brimlet]\na=1\nk=v\n\n[B]\nk=z\n"},
      {"append to last", "[B]\nz=1\n\n[Brimlet]\na=1\n", "Brimlet", "k", "v",
       "[B]\nz=1\n\n[Brimlet]\na=1\nk=v\n"},
      {"delete", "[Brimlet]\na=1\nk=v\nb=2\n", "Brimlet", "k", "", "[Brimlet]\na=1\nb=2\n"},
      {"delete missing", "[Brimlet]\na=1\n", "Brimlet", "k", "", "[Brimlet]\na=1\n"},
      {"second header", "[Brimlet]\na=1\n[B]\nz=1\n", "Brimlet", "k", "v",
       "[Brimlet]\na=1\n[B]\nz=1\n\n[Brimlet]\nk=v\n"},
      {"keeps other lines", "; note\r\n[Brimlet]\r\nodd line\r\nk=1\r\n", "Brimlet", "k", "2",
       "; note\r\n[Brimlet]\r\nodd line\r\nk=2\n"},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    const std::string f = dir.file("brimlet.ini");
    if (c.before) dir.write("brimlet.ini", c.before);
    EXPECT_TRUE(write_profile_value(c.app, c.key, c.value, f)) << c.name;
    EXPECT_EQ(dir.read("brimlet.ini"), c.after) << c.name;
    std::string got;
    read_profile_value(c.app, c.key, "", got, 500, f);
    EXPECT_EQ(got, c.value) << c.name;
  }
}

TEST(Profile, RewriteThroughASymbolicLinkKeepsTheLink) {
  test::ScratchDir dir;
  dir.write("real.ini", "[Brimlet]\na=1\n");
  ASSERT_EQ(::symlink(dir.file("real.ini").c_str(), dir.file("brimlet.ini").c_str()), 0);
  ASSERT_TRUE(write_profile_value("Brimlet", "k", "v", dir.file("brimlet.ini")));
  struct stat st {};
  ASSERT_EQ(::lstat(dir.file("brimlet.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(dir.read("real.ini"), "[Brimlet]\na=1\nk=v\n");
}

TEST(Profile, NewProfileIsOwnerOnlyAndFailureKeepsTheOld) {
  test::ScratchDir dir;
  const std::string f = dir.file("brimlet.ini");
  ASSERT_TRUE(write_profile_value("PasswordValue", "anna", "secret", f));
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A profile in a directory that cannot be written to stays as it was.
  if (::geteuid() != 0) {
    ::chmod(dir.path().c_str(), 0500);
    EXPECT_FALSE(write_profile_value("Brimlet", "k", "v", f));
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(dir.read("brimlet.ini"), "[PasswordValue]\nanna=secret\n");
  }
  EXPECT_FALSE(write_profile_value("Brimlet", "k", "v", dir.file("missing-dir/brimlet.ini")));

  set_profile_path(dir.file("missing-dir/brimlet.ini"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(profile_put("PasswordValue", "anna", "zlj{ly", "********"), 30);
  std::string out = testing::internal::GetCapturedStdout();
  set_profile_path("brimlet.ini");
  EXPECT_EQ(out, "Error writing variable:\nApplication = \"PasswordValue\"\nKey         = \"anna\"\n"
                 "Value       = \"********\"\nProfile     = \"" +
                     dir.file("missing-dir/brimlet.ini") + "\"\n");
}

// A rewrite replaces the file but keeps who owns it and who may read it; a
// byte-order mark stays; a UTF-16 profile is not rewritten into two
// encodings.
TEST(Profile, RewriteKeepsOwnerModeAndMark) {
  test::ScratchDir dir;
  const std::string f = dir.file("brimlet.ini");
  dir.write("brimlet.ini", "\xEF\xBB\xBF[Brimlet]\na=1\n");
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  ASSERT_TRUE(write_profile_value("Brimlet", "k", "v", f));
  EXPECT_EQ(dir.read("brimlet.ini"), "\xEF\xBB\xBF[Brimlet]\na=1\nk=v\n");
  std::string got;
  read_profile_value("Brimlet", "a", "", got, 500, f);
  EXPECT_EQ(got, "1");  // the mark is no part of the first line
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  const std::string wide = std::string("\xFF\xFE[\0B\0]\0\n\0", 10);
  dir.write("brimlet.ini", wide);
  EXPECT_FALSE(write_profile_value("Brimlet", "k", "v", f));
  EXPECT_EQ(dir.read("brimlet.ini"), wide);

  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  dir.write("brimlet.ini", "[Brimlet]\na=1\n");
  ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(write_profile_value("Brimlet", "k", "v", f));
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(dir.read("brimlet.ini"), "[Brimlet]\na=1\nk=v\n");

  // The lock beside another user's profile stays theirs to open.
  ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::unlink(dir.file("brimlet.ini.lock").c_str()), 0);
  ASSERT_TRUE(write_profile_value("Brimlet", "k", "w", f));
  ASSERT_EQ(::stat(dir.file("brimlet.ini.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
}

// Passwords that group or others could read become the owner's alone when
// a rewrite leaves the profile holding one; other profiles keep their mode.
TEST(Profile, RewriteWithPasswordsMakesAReadableProfileOwnerOnly) {
  const struct {
    const char* name;
    const char* before;
    mode_t mode;
    const char* app;
    const char* key;
    const char* value;
    mode_t after;
  } cases[] = {
      {"a password added", "[Brimlet]\na=1\n", 0644, "PasswordValue", "anna", "zlj{ly", 0600},
      {"a mail user with a password", "", 0640, "Brimlet", "DefaultPOP3Userid", "carl@zlj", 0600},
      {"another key of a profile holding one", "[PasswordValue]\nanna=x\n", 0604, "Brimlet", "k", "v", 0600},
      {"no password", "[Brimlet]\na=1\n", 0644, "Brimlet", "k", "v", 0644},
      {"a mail user without one", "", 0644, "Brimlet", "DefaultPOP3Userid", "carl@", 0644},
      {"the only password deleted", "[PasswordValue]\nanna=x\n", 0644, "PasswordValue", "anna", "", 0644},
      {"owner-only already", "[Brimlet]\n", 0600, "PasswordValue", "anna", "x", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    const std::string f = dir.file("brimlet.ini");
    dir.write("brimlet.ini", c.before);
    ASSERT_EQ(::chmod(f.c_str(), c.mode), 0);
    bool made_private = false;
    ASSERT_TRUE(write_profile_value(c.app, c.key, c.value, f, &made_private));
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
    EXPECT_EQ(made_private, c.after != c.mode);
  }
}

}  // namespace
}  // namespace brimlet
