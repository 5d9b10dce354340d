// New mail only: the UIDL lines a server sends, the state file of the ids
// already retrieved, and which messages that leaves to retrieve.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include "harness/harness.h"
#include "mailbox/uid_state.h"

namespace brimlet {
namespace {

// A line holds a number from 1 to 2147483647, exactly one blank, and an id of 1 to 70 characters
// that are printable and not blank. Leading zeros are taken, so 007 is message 7, but a sign, a
// second blank, a trailing blank or a leftover carriage return refuses the whole line.
TEST(Uidl, LineIsNumberBlankAndPrintableId) {
  const std::string seventy(70, 'u');
  struct Case {
    // A std::string, not a char pointer, so that one row can carry a NUL byte: its six bytes end
    // in the NUL, which must be refused instead of ending the text early.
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

// A listing made of the lines, finished.
UidlListing listing_of(int count, std::initializer_list<const char*> lines) {
  UidlListing l(count);
  for (const char* line : lines) EXPECT_TRUE(l.add_line(line)) << line << ": " << l.error();
  EXPECT_TRUE(l.finish()) << l.error();
  return l;
}

TEST(Uidl, ListingRefusesRepeatedNumbersAndIds) {
  UidlListing ok = listing_of(3, {"1 a", "3 c", "2 b"});
  EXPECT_EQ(ok.size(), 3u);
  EXPECT_EQ(ok.uid_of(1), "a");
  EXPECT_EQ(ok.uid_of(2), "b");
  EXPECT_EQ(ok.uid_of(3), "c");

  UidlListing twice_number(3);
  EXPECT_TRUE(twice_number.add_line("1 a"));
  EXPECT_FALSE(twice_number.add_line("1 b"));
  EXPECT_NE(twice_number.error().find("twice"), std::string::npos);

  // A repeated id passes add_line and is found only by finish, so a caller must call finish and
  // heed its result before using the listing.
  UidlListing twice_id(3);
  EXPECT_TRUE(twice_id.add_line("1 a"));
  EXPECT_TRUE(twice_id.add_line("2 a"));
  EXPECT_FALSE(twice_id.finish()) << "the listing as a whole is refused";
  EXPECT_EQ(twice_id.error(), "two messages have the unique id a");

  UidlListing beyond(2);
  EXPECT_FALSE(beyond.add_line("3 c"));
  EXPECT_EQ(beyond.error(), "message 3 is not in the mailbox");

  UidlListing bad(3);
  // The escape byte makes the id invalid, and the error text must not carry it to a terminal,
  // where it would start a control sequence.
  EXPECT_FALSE(bad.add_line("1 \x1b[2Jx"));
  EXPECT_EQ(bad.error().find('\x1b'), std::string::npos) << "server text is shown made safe";
}

// Counts directory entries whose name begins with the prefix: rfind from position 0 can match only
// at the start. A directory that cannot be opened counts as 0.
int spilled_stores(const std::string& directory) {
  int n = 0;
  if (DIR* d = ::opendir(directory.c_str())) {
    while (dirent* e = ::readdir(d)) n += std::string(e->d_name).rfind("brimlet-uidl.", 0) == 0;
    ::closedir(d);
  }
  return n;
}

// The text of many long ids moves to a temporary file and reads back from
// it; the file goes with the listing.
TEST(Uidl, ManyLongIdsReadBackFromTheStore) {
  test::ScratchDir temp;
  ::setenv("TMPDIR", temp.path().c_str(), 1);  // this test's own temporary directory
  const int count = 100000;  // 7 MB of ids: more than the store keeps in memory
  // The number comes first and x fills up to 70 characters, so every id has full length and no two
  // agree: 12 gives 12 followed by 68 x.
  auto uid = [](int n) {
    std::string u = std::to_string(n);
    return u + std::string(70 - u.size(), 'x');
  };
  {
    UidlListing many(count);
    for (int n = 1; n <= count; ++n) ASSERT_TRUE(many.add_line(std::to_string(n) + " " + uid(n))) << many.error();
    ASSERT_TRUE(many.finish());
    EXPECT_EQ(spilled_stores(temp.path()), 1);
    for (int n : {1, 2, 50000, 99999, count}) EXPECT_EQ(many.uid_of(n), uid(n));
    // Valid numbers run from 1 to count; the ones just outside give an empty result.
    EXPECT_FALSE(many.uid_of(0));
    EXPECT_FALSE(many.uid_of(count + 1));
    UidState empty;
    EXPECT_EQ(many.fresh_numbers(empty).size(), static_cast<std::size_t>(count));
  }
  EXPECT_EQ(spilled_stores(temp.path()), 0);
  ::unsetenv("TMPDIR");
}

TEST(UidState, FileBesideTheMailFile) {
  test::ScratchDir dir;
  ASSERT_EQ(::mkdir(dir.file("md").c_str(), 0700), 0);
  // Trailing slashes are dropped before the name is taken, so mail/box// gives mail/.box.uidl. A
  // path with no name left, / or empty, gives an empty state path.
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
  // The table was built before md/sub existed; that does no harm, as the paths are looked up only
  // in this loop.
  for (const auto& c : cases) EXPECT_EQ(uid_state_path(c.mail), c.state) << c.mail;
  EXPECT_EQ(uid_account("jo", "POP.Example.TEST"), "jo@pop.example.test");
}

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
  // Blank, percent sign and line end would break the format of one account, blank, id per line.
  // The file holds them as %20, %25 and %0A, and loading under the same account finds its ids
  // again.
  const std::string odd = "user with blanks%\n@pop.example.test";
  {
    UidState state;
    ASSERT_EQ(state.load(path, jo), 0) << "no file yet is an empty state";
    EXPECT_EQ(state.size(), 0u);
    UidlListing none = listing_of(0, {});
    EXPECT_EQ(state.save(none, false, {}), 0);
    EXPECT_FALSE(test::file_exists(path)) << "nothing changed, nothing written";
    UidlListing both = listing_of(2, {"1 a", "2 b"});
    ASSERT_EQ(state.save(both, false, {2, 1}), 0);
    EXPECT_EQ(state.size(), 2u);
    UidState other;
    ASSERT_EQ(other.load(path, odd), 0);
    EXPECT_EQ(other.size(), 0u);
    ASSERT_EQ(other.save(listing_of(1, {"1 a"}), false, {1}), 0);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::read_file(path), "jo@pop.example.test a\njo@pop.example.test b\nuser%20with%20blanks%25%0A@pop.example.test a\n");

  UidState state;
  ASSERT_EQ(state.load(path, jo), 0);
  EXPECT_TRUE(state.contains("a"));
  EXPECT_TRUE(state.contains("b"));
  UidState other;
  ASSERT_EQ(other.load(path, odd), 0);
  EXPECT_TRUE(other.contains("a"));
  EXPECT_FALSE(other.contains("b")) << "ids are per account";

  // The server now holds b and c: a is dropped for jo only.
  UidlListing listing = listing_of(2, {"1 b", "2 c"});
  EXPECT_EQ(listing.fresh_numbers(state), std::vector<int>{2});
  // The lines arrive as 5, 3, 4, but the numbers come out ascending, without 4, whose id a this
  // account already has.
  EXPECT_EQ(listing_of(5, {"5 x", "3 b", "4 a"}).fresh_numbers(other), (std::vector<int>{3, 5}));
  // With true, ids absent from the listing go: a is dropped, b stays because it is listed, and c
  // comes in as retrieved message 2.
  ASSERT_EQ(state.save(listing, true, {2}), 0);
  EXPECT_EQ(test::read_file(path), "jo@pop.example.test b\njo@pop.example.test c\nuser%20with%20blanks%25%0A@pop.example.test a\n");
  // Only the state file is left: no temporary beside it.
  EXPECT_EQ(entries_in(dir.path()), 1);

  // An unchanged state leaves the file alone (the same file, not a copy).
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  UidState again;
  ASSERT_EQ(again.load(path, jo), 0);
  // Message 2 is c, recorded by the earlier save, so this one changes nothing. Equal inode numbers
  // show that no new file was moved into place.
  ASSERT_EQ(again.save(listing, true, {2}), 0);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// Two accounts that share a file and save one after the other each keep
// what the other wrote meanwhile.
TEST(UidState, SaveKeepsWhatAnotherAccountWroteSinceTheLoad) {
  test::ScratchDir dir;
  const std::string path = dir.file(".box.uidl");
  dir.write(".box.uidl", "a@h 1\nb@h 1\n");
  UidState a, b;
  ASSERT_EQ(a.load(path, "a@h"), 0);
  // Both states are loaded before either saves, so a's copy lacks the b@h 2 written next. Saving
  // from that copy alone would lose it.
  ASSERT_EQ(b.load(path, "b@h"), 0);
  ASSERT_EQ(b.save(listing_of(2, {"1 1", "2 2"}), true, {2}), 0);
  // Message 1 with id 0 is listed but not retrieved, so only 3 is recorded for a.
  ASSERT_EQ(a.save(listing_of(2, {"1 0", "2 3"}), true, {2}), 0);
  EXPECT_EQ(test::read_file(path), "a@h 3\nb@h 1\nb@h 2\n") << "a's 1 is gone from its server";
}

TEST(UidState, DamagedFileIsRefusedAndKept) {
  test::ScratchDir dir;
  struct Case {
    const char* text;
    // Lines are counted from 1, and the first bad one is reported. The last row has its bad id in
    // another account's record, which refuses the load all the same.
    int line;
  } cases[] = {
      {"jo@h a\nno-blank\n", 2},
      {"jo@h a b\n", 1},
      {" a\n", 1},
      {"jo@h \n", 1},
      {"jo%2@h a\n", 1},
      {"jo%zz@h a\n", 1},
      {"jo@h caf\xc3\xa9\n", 1},
      {"other@h a\nother@h \x1b\n", 2},
  };
  for (const auto& c : cases) {
    dir.write("state", c.text);
    UidState state;
    EXPECT_EQ(state.load(dir.file("state"), "jo@h"), EINVAL) << c.text;
    EXPECT_EQ(state.bad_line(), c.line) << c.text;
    // Ids read before the bad line are not kept: a half-filled state would make some known
    // messages seem new.
    EXPECT_EQ(state.size(), 0u);
    EXPECT_EQ(test::read_file(dir.file("state")), c.text);
  }
  dir.write("state", "jo@h a\n\njo@h b");  // an empty line and no final line end are fine
  UidState state;
  EXPECT_EQ(state.load(dir.file("state"), "jo@h"), 0);
  EXPECT_EQ(state.size(), 2u);
  EXPECT_EQ(state.load(dir.path(), "jo@h"), EINVAL) << "a directory is no state file";
}

// A file no record could grow to: too many bytes (a sparse file costs no
// disk), or more ids of one account than a mailbox may hold messages.
TEST(UidState, FileTooLargeToBeOneIsRefused) {
  test::ScratchDir dir;
  const std::string big = dir.file("big");
  {
    test::write_file(big, "jo@h a\n");
    // Growing by truncate adds a hole one byte past the limit, and file_bytes still tells the size
    // that was refused.
    ASSERT_EQ(::truncate(big.c_str(), UidState::kMaxFileBytes + 1), 0);
    UidState state;
    EXPECT_EQ(state.load(big, "jo@h"), EFBIG);
    EXPECT_EQ(state.file_bytes(), UidState::kMaxFileBytes + 1);
  }
  std::string many;
  many.reserve(16 * (UidState::kMaxIds + 1));
  // The loop includes its upper bound, so it writes kMaxIds + 1 ids, one more than an account may
  // have.
  for (std::size_t n = 0; n <= UidState::kMaxIds; ++n) many += "jo@h " + std::to_string(n) + "\n";
  test::write_file(big, many);
  UidState state;
  EXPECT_EQ(state.load(big, "jo@h"), EFBIG);
  EXPECT_EQ(state.size(), 0u);
  EXPECT_EQ(state.load(big, "other@h"), 0) << "another account's ids do not count";
}

TEST(UidState, AnotherUsersFileIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  test::ScratchDir dir;
  dir.write(".inbox.uidl", "me@x uid-1\n");
  ASSERT_EQ(::chown(dir.file(".inbox.uidl").c_str(), 65534, 65534), 0);
  UidState state;
  EXPECT_EQ(state.load(dir.file(".inbox.uidl"), "me@x"), EPERM);
  EXPECT_EQ(state.size(), 0u);
}

TEST(UidState, SaveIntoAMissingDirectoryFailsCleanly) {
  test::ScratchDir dir;
  UidState state;
  ASSERT_EQ(state.load(dir.file("gone/.inbox.uidl"), "a@b"), 0);
  UidlListing listing = listing_of(1, {"1 x"});
  EXPECT_EQ(state.save(listing, false, {1}), ENOENT);
  // Had the failed save marked the id as stored, this second call would find nothing changed and
  // return 0.
  EXPECT_EQ(state.save(listing, false, {1}), ENOENT) << "still to be saved";
  EXPECT_EQ(state.size(), 0u);
}

}  // namespace
}  // namespace brimlet
