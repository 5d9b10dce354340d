// New mail only: the UIDL lines a server sends, the state file of the ids
// already retrieved, and which messages that leaves to retrieve.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include "harness/harness.h"
#include "mail/uid_state.h"

namespace brimlet {
namespace {

// Follows message ids from the server's UIDL lines to the list of messages still to retrieve.
// parse_uidl_line judges one line, and UidlListing collects lines and refuses repeats. UidState
// holds the ids already retrieved per account, loaded from a file whose path uid_state_path
// derives from the mail file. numbers_to_retrieve compares the two. The order in a run is load,
// compare, retain_only and add, then save, which writes just when something changed.
TEST(Uidl, LineIsNumberBlankAndPrintableId) {
  // Seventy characters is the longest id accepted; the row with one more "u" must fail.
  const std::string seventy(70, 'u');
  // Accepted are a number from 1 to 2147483647, where leading zeros are fine ("007" is 7), exactly
  // one blank, and an id of 1 to 70 printable ASCII characters. Extra blanks, a CR, control bytes
  // and 8-bit bytes refuse the line. The row with the NUL passes its length, 6, because the string
  // would otherwise end before that byte.
  struct Case {
    std::string line;
    std::optional<UidlEntry> entry;
  } cases[] = {
      {"1 whqtswO00WBw418f9t5JxYwZ", UidlEntry{1, "whqtswO00WBw418f9t5JxYwZ"}},
      {"2 QhdPYR:00WBw1Ph7x7", UidlEntry{2, "QhdPYR:00WBw1Ph7x7"}},
      {"007 .dot-first~!\"#$%&'()*+,-./", UidlEntry{7, ".dot-first~!\"#$%&'()*+,-./"}},
      {"2147483647 " + seventy, UidlEntry{2147483647, seventy}},
      {"1 " + seventy + "u", std::nullopt},
      {"2147483648 x", std::nullopt},
      {"99999999999 x", std::nullopt},
      {"0 x", std::nullopt},
      {"-1 x", std::nullopt},
      {"1x y", std::nullopt},
      {"1", std::nullopt},
      {"1 ", std::nullopt},
      {" 1 x", std::nullopt},
      {"1  x", std::nullopt},
      {"1 x ", std::nullopt},
      {"1 x\r", std::nullopt},
      {"1 a b", std::nullopt},
      {"1 caf\xc3\xa9", std::nullopt},
      {"1 del\x7f", std::nullopt},
      {std::string("1 nul\0", 6), std::nullopt},
      {"", std::nullopt},
      {"+OK", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_uidl_line(c.line), c.entry) << c.line;
}

TEST(Uidl, ListingRefusesRepeatedNumbersAndIds) {
  UidlListing ok;
  EXPECT_TRUE(ok.add_line("1 a"));
  EXPECT_TRUE(ok.add_line("3 c"));
  EXPECT_TRUE(ok.add_line("2 b"));
  // Entries stay in the order the server sent them; the listing does not sort by number.
  EXPECT_EQ(ok.entries(), (std::vector<UidlEntry>{{1, "a"}, {3, "c"}, {2, "b"}}));

  UidlListing twice_number;
  EXPECT_TRUE(twice_number.add_line("1 a"));
  EXPECT_FALSE(twice_number.add_line("1 b"));
  EXPECT_NE(twice_number.error().find("twice"), std::string::npos);

  UidlListing twice_id;
  EXPECT_TRUE(twice_id.add_line("1 a"));
  // An id that stands for two messages would make one of them look retrieved as soon as the other
  // was.
  EXPECT_FALSE(twice_id.add_line("2 a"));

  UidlListing bad;
  // ESC is no printable character, so the line is refused. The error may quote the line, but the
  // raw byte must not reach a terminal.
  EXPECT_FALSE(bad.add_line("1 \x1b[2Jx"));
  EXPECT_EQ(bad.error().find('\x1b'), std::string::npos) << "server text is shown made safe";
}

TEST(UidState, FileBesideTheMailFile) {
  test::ScratchDir dir;
  ASSERT_EQ(::mkdir(dir.file("md").c_str(), 0700), 0);
  struct Case {
    std::string mail;
    std::string state;
  } cases[] = {
      {"inbox", ".inbox.uidl"},
      {"mail/inbox", "mail/.inbox.uidl"},
      {"/var/mail/jo", "/var/mail/.jo.uidl"},
      {"/inbox", "/.inbox.uidl"},
      {"Maildir/", ".Maildir.uidl"},
      {"mail/box//", "mail/.box.uidl"},
      {dir.file("md") + "/.", dir.path() + "/.md.uidl"},
      {dir.file("md") + "/./", dir.path() + "/.md.uidl"},
      {dir.file("md") + "/sub/..", dir.path() + "/.md.uidl"},
      {"/", ""},
      {"", ""},
  };
  // "md/sub/.." only resolves when sub exists.
  ASSERT_EQ(::mkdir(dir.file("md/sub").c_str(), 0700), 0);
  for (const auto& c : cases) EXPECT_EQ(uid_state_path(c.mail), c.state) << c.mail;
  // The host is lowered, so another spelling of it finds the same ids again.
  EXPECT_EQ(uid_account("jo", "POP.Example.TEST"), "jo@pop.example.test");
}

// Hidden names count too, which matters because the state file's own name begins with a dot.
int entries_in(const std::string& directory) {
  int n = 0;
  DIR* d = ::opendir(directory.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n;
}

TEST(UidState, KeepsEachAccountsIdsAcrossRuns) {
  test::ScratchDir dir;
  const std::string path = dir.file(".inbox.uidl");
  const std::string jo = uid_account("jo", "pop.example.test");
  // Blank, percent sign and newline would each upset a file made of "account id" lines, so this
  // account tests the escaping.
  const std::string odd = "user with blanks%\n@pop.example.test";
  {
    UidState state;
    ASSERT_EQ(state.load(path), 0) << "no file yet is an empty state";
    EXPECT_EQ(state.size(), 0u);
    EXPECT_EQ(state.save(), 0);
    // A state that was loaded and not changed must not create the file.
    EXPECT_FALSE(test::file_exists(path)) << "nothing changed, nothing written";
    state.add(jo, "a");
    state.add(jo, "b");
    state.add(odd, "a");
    EXPECT_TRUE(state.changed());
    ASSERT_EQ(state.save(), 0);
    EXPECT_FALSE(state.changed());
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Blank becomes %20, the percent sign %25 and newline %0A, so the first real blank in a line
  // still separates account from id.
  EXPECT_EQ(test::read_file(path), "jo@pop.example.test a\njo@pop.example.test b\nuser%20with%20blanks%25%0A@pop.example.test a\n");

  // A fresh object, so what it knows can have come from the file alone.
  UidState state;
  ASSERT_EQ(state.load(path), 0);
  EXPECT_TRUE(state.contains(jo, "a"));
  EXPECT_TRUE(state.contains(odd, "a"));
  EXPECT_FALSE(state.contains(odd, "b")) << "ids are per account";
  EXPECT_FALSE(state.changed());

  // The server now holds b and c: a is dropped for jo only.
  std::vector<UidlEntry> listing = {{1, "b"}, {2, "c"}};
  // b is known and c is new, so message 2 is left. The result holds message numbers, not ids.
  EXPECT_EQ(numbers_to_retrieve(listing, state, jo), std::vector<int>{2});
  // For the other account a is known while x and b are new. They are listed as 5 and 3 but come
  // back ascending, as 3 and 5.
  EXPECT_EQ(numbers_to_retrieve({{5, "x"}, {3, "b"}, {4, "a"}}, state, odd), (std::vector<int>{3, 5}));
  // Ids the server no longer lists are dropped, which keeps the file from growing without end. c
  // is listed but not yet added, so retain_only alone does not mark it as retrieved.
  state.retain_only(jo, listing);
  state.add(jo, "c");
  ASSERT_EQ(state.save(), 0);
  EXPECT_EQ(test::read_file(path), "jo@pop.example.test b\njo@pop.example.test c\nuser%20with%20blanks%25%0A@pop.example.test a\n");
  // Only the state file is left: no temporary beside it.
  EXPECT_EQ(entries_in(dir.path()), 1);

  // An unchanged state leaves the file alone (the same file, not a copy).
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  UidState again;
  ASSERT_EQ(again.load(path), 0);
  // Dropping nothing and adding an id already present must leave the state unchanged.
  again.retain_only(jo, {{1, "b"}, {2, "c"}});
  again.add(jo, "c");
  ASSERT_EQ(again.save(), 0);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // A rewrite through a temporary file and rename would show as a new inode number.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(UidState, DamagedFileIsRefusedAndKept) {
  test::ScratchDir dir;
  struct Case {
    const char* text;
    int line;
  } cases[] = {
      {"jo@h a\nno-blank\n", 2},
      {"jo@h a b\n", 1},
      {" a\n", 1},
      {"jo@h \n", 1},
      {"jo%2@h a\n", 1},
      {"jo%zz@h a\n", 1},
      {"jo@h caf\xc3\xa9\n", 1},
  };
  for (const auto& c : cases) {
    dir.write("state", c.text);
    UidState state;
    EXPECT_EQ(state.load(dir.file("state")), EINVAL) << c.text;
    EXPECT_EQ(state.bad_line(), c.line) << c.text;
    EXPECT_EQ(state.size(), 0u);
    // Refusing must not touch the file, as its ids are the record of what was retrieved.
    EXPECT_EQ(test::read_file(dir.file("state")), c.text);
  }
  dir.write("state", "jo@h a\n\njo@h b");  // an empty line and no final line end are fine
  UidState state;
  EXPECT_EQ(state.load(dir.file("state")), 0);
  EXPECT_EQ(state.size(), 2u);
  EXPECT_EQ(state.load(dir.path()), EINVAL) << "a directory is no state file";
}

TEST(UidState, AnotherUsersFileIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  test::ScratchDir dir;
  dir.write(".inbox.uidl", "me@x uid-1\n");
  // The file's contents are well formed, so its owner is the reason for the refusal.
  ASSERT_EQ(::chown(dir.file(".inbox.uidl").c_str(), 65534, 65534), 0);
  UidState state;
  EXPECT_EQ(state.load(dir.file(".inbox.uidl")), EPERM);
  EXPECT_EQ(state.size(), 0u);
}

TEST(UidState, SaveIntoAMissingDirectoryFailsCleanly) {
  test::ScratchDir dir;
  UidState state;
  // A missing directory looks like a missing file when loading, so the failure first appears in
  // save.
  ASSERT_EQ(state.load(dir.file("gone/.inbox.uidl")), 0);
  state.add("a@b", "x");
  EXPECT_EQ(state.save(), ENOENT);
  // Because the state still counts as changed, a later save tries again instead of taking the ids
  // as written.
  EXPECT_TRUE(state.changed()) << "still to be saved";
}

}  // namespace
}  // namespace brimlet
