// The listing parser and the small text rules of the FTP client.
#include <gtest/gtest.h>

#include <string>

#include "ftp/ftp_client.h"
#include "ftp/listing.h"
#include "harness/harness.h"

namespace brimlet {
namespace {

TEST(Listing, FieldsAndMonths) {
  const std::string line = "  -rw-r--r--   1 owner  staff   4096 Mar  5 14:07 my report.txt";
  // Fields count from 1 and the result is the offset where that field begins: eight fields stand
  // before the name, so 9 finds it, with its inner blank kept.
  EXPECT_EQ(line.substr(skip_fields(line, 9)), "my report.txt");
  EXPECT_EQ(line.substr(skip_fields(line, 1)), line.substr(2));
  // With too few fields the result is the length of the text, so a substr from there is empty and
  // does not throw.
  EXPECT_EQ(skip_fields("a b", 5), 3u);
  EXPECT_EQ(month_number("Mar"), 3);
  // Letter case does not matter and a full name counts by its beginning, while text that is too
  // short or unknown gives 0.
  EXPECT_EQ(month_number("DECEMBER"), 12);
  EXPECT_EQ(month_number("ja"), 0);
  EXPECT_EQ(month_number("xyz"), 0);
}

// A plain file's line is replaced by its last path part and gives true; directories, links and
// totals give false and stay as they were.
TEST(Listing, PlainFilesBecomeTheirNames) {
  struct Case {
    std::string line;
    bool result;
    std::string after;
  } cases[] = {
      {"-rw-r--r--   1 owner  staff   4096 Mar  5 14:07 report.txt", true, "report.txt"},
      {"-rw-r--r--   1 o g 1 Mar  5 14:07 sub/dir/file.txt", true, "file.txt"},
      {"-rw-r--r--   1 o g 1 Mar  5 14:07 with  two blanks", true, "with  two blanks"},
      {"drwxr-xr-x   2 o g 1 Mar  5 14:07 pub", false, "drwxr-xr-x   2 o g 1 Mar  5 14:07 pub"},
      {"lrwxrwxrwx   1 o g 1 Mar  5 14:07 l -> x", false, "lrwxrwxrwx   1 o g 1 Mar  5 14:07 l -> x"},
      {"total 12", false, "total 12"},
  };
  for (auto& c : cases) {
    // The parser writes into its argument, so it gets a copy and c.line stays whole for the
    // failure message.
    std::string line = c.line;
    EXPECT_EQ(parse_listing_line("", line), c.result) << c.line;
    EXPECT_EQ(line, c.after);
  }
}

TEST(Listing, TimesAndYears) {
  // Read on 10 March 2026.
  EXPECT_EQ(listing_time("-rw 1 o g 1 Dec 24 10:00 f", 2026, 3, 10), "20251224 100000");
  // Without a year, the day decides: today still counts as this year, even at 23:59.
  EXPECT_EQ(listing_time("-rw 1 o g 1 Mar 10 23:59 f", 2026, 3, 10), "20260310 235900");
  // One day after the reading date would lie in the future, so the year before is taken.
  EXPECT_EQ(listing_time("-rw 1 o g 1 Mar 11 00:01 f", 2026, 3, 10), "20250311 000100");
  EXPECT_EQ(listing_time("-rw 1 o g 1 Nov  3  1998 f", 2026, 3, 10), "19981103 000000");
  // An unknown month becomes 00 and does not fail.
  EXPECT_EQ(listing_time("-rw 1 o g 1 Foo  3  1998 f", 2026, 3, 10), "19980003 000000");
}

TEST(Listing, SinceIsInclusive) {
  std::string a = "-rw-r--r-- 1 o g 1 Mar  5  2020 old.txt";
  EXPECT_TRUE(parse_listing_line("20200305 000000", a));
  std::string b = "-rw-r--r-- 1 o g 1 Mar  5  2020 old.txt";
  // The entry is from 00:00:00, one second before the limit, so it is refused and left unchanged.
  EXPECT_FALSE(parse_listing_line("20200305 000001", b));
  EXPECT_EQ(b, "-rw-r--r-- 1 o g 1 Mar  5  2020 old.txt");
}

TEST(Listing, CountStopsAtFirstEmptyLine) {
  test::ScratchDir dir;
  // Counts a and b; the total and the directory are passed over, and the empty line ends the count
  // before the last entry.
  dir.write("list", "total 3\r\n-rw 1 o g 1 Mar 5 2020 a\r\ndrwx 1 o g 1 Mar 5 2020 d\r\n-rw 1 o g 1 Mar 5 2020 b\r\n\r\n"
                    "-rw 1 o g 1 Mar 5 2020 after\r\n");
  CommandRecord r {};
  r.local_file.set(dir.file("list"));
  EXPECT_EQ(count_listing_entries(r), 2);
  r.local_file.set(dir.file("absent"));
  // A listing that does not exist counts as empty.
  EXPECT_EQ(count_listing_entries(r), 0);
}

// The path replaces &hf or $HF in either letter case; without one it is added at the end after a
// blank.
TEST(SiteText, Placeholders) {
  EXPECT_EQ(site_text("chmod 644 &hf", "pub/a.txt"), "chmod 644 pub/a.txt");
  EXPECT_EQ(site_text("chmod 644 $HF", "pub/a.txt"), "chmod 644 pub/a.txt");
  EXPECT_EQ(site_text("chmod 644", "pub/a.txt"), "chmod 644 pub/a.txt");
  EXPECT_EQ(site_text("x &hz then &hf", "p"), "x &hz then &hf p");
  EXPECT_EQ(site_text("exec &Hf now", "p"), "exec p now");
}

TEST(ExpandLineEnds, CarriageReturnBeforeEveryLineFeed) {
  std::string t = "a\nb\r\n\n";
  // Six characters with three line feeds become nine. A carriage return already there is not
  // noticed, so \r\n turns into \r\r\n.
  EXPECT_EQ(expand_line_ends(t), 9u);
  EXPECT_EQ(t, "a\r\nb\r\r\n\r\n");
  std::string plain = "none";
  EXPECT_EQ(expand_line_ends(plain), 4u);
}

}  // namespace
}  // namespace brimlet
