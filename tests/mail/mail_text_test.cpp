// The pure rules: addresses, To: folding, number lists, dates, SMTP
// transparency and the scan of a POP3 multi-line response.
#include <gtest/gtest.h>

#include <random>

#include "mail/mail_text.h"
#include "mail/message_receiver.h"

namespace brimlet {
namespace {

// Checks the text helpers of the mail code by direct calls, with no peer, files or network. Most
// tests compare a table of inputs with exact results. The MessageScan tests differ in that one
// scan object carries its state from call to call, so they feed it a response in fragments and
// check both the text it yields and the number of bytes it takes.
TEST(MailAddress, ReducesToTheBareAddress) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a@b.example", "a@b.example"},
      {"Jo Smith <jo@b.example>", "jo@b.example"},
      {"jo@b.example (Jo Smith)", "jo@b.example"},
      {"  jo@b.example\t", "jo@b.example"},
      {"Jo <jo@b.example", "jo@b.example"},
      {"jo@b.example (unclosed", "jo@b.example"},
      {"(c) Jo <jo@x> tail", "jo@x"},
  };
  for (auto& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(mail_address_of(s), c.out) << c.in;
  }
}

TEST(MailAddress, FoldsToHeaderNearSeventyTwoColumns) {
  std::string a(30, 'a'), b(30, 'b'), c(30, 'c');
  auto lines = folded_to_header({a, b, c});
  // "To: ", two names and the ", " between them make 66 columns; a third name with its separator
  // would make 98, so it moves to a line indented by eight blanks.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "To: " + a + ", " + b + ",");
  EXPECT_EQ(lines[1], "        " + c);
  // Exactly 72 still fits; 73 does not.
  std::string x(34, 'x');
  EXPECT_EQ(folded_to_header({x, std::string(32, 'y')}).size(), 1u);  // 38 + 32 + 2 = 72
  EXPECT_EQ(folded_to_header({x, std::string(33, 'y')}).size(), 2u);
  EXPECT_TRUE(folded_to_header({}).empty());
  EXPECT_EQ(folded_to_header({"one"}), std::vector<std::string>{"To: one"});
}

TEST(MailNumbers, ListRules) {
  using V = std::vector<int>;
  // The parentheses around V{...} keep the macro from splitting its arguments at the commas inside
  // the braces.
  EXPECT_EQ(message_number_list("", 3), (V{1, 2, 3}));
  EXPECT_EQ(message_number_list("ALL", 3), (V{1, 2, 3}));
  EXPECT_EQ(message_number_list("*", 2), (V{1, 2}));
  EXPECT_EQ(message_number_list("1,3,5", 5), (V{1, 3, 5}));
  EXPECT_EQ(message_number_list("1 3 5", 5), (V{1, 3, 5}));
  EXPECT_EQ(message_number_list("1, 3, 5", 5), (V{1, 3, 5}));
  // A number beyond the mailbox's count is dropped without voiding the rest; below, 0 is dropped
  // too, while order and duplicates are kept.
  EXPECT_EQ(message_number_list("1,3,9", 5), (V{1, 3}));
  EXPECT_EQ(message_number_list("3,1,3,0", 5), (V{3, 1, 3}));
  // Not a list of numbers: none of it names a message.
  for (const char* bad : {"3,1,3,x,0,-2", "1.5", "2abc", "all,2"}) {
    EXPECT_FALSE(message_numbers_valid(bad)) << bad;
    EXPECT_EQ(message_number_list(bad, 5), V{}) << bad;
  }
  for (const char* good : {"", " ALL ", "*", "1, 3 5", "1,,2", "007"})
    EXPECT_TRUE(message_numbers_valid(good)) << good;
  EXPECT_EQ(message_number_list("2", 0), V{});
}

TEST(MailDate, FromSystemDateText) {
  std::string d = "12/25/97";
  EXPECT_EQ(mail_date_text(d), "25-Dec-97");
  d = "01/05/03";
  // The month comes first in the input: 01/05/03 is the fifth of January.
  EXPECT_EQ(mail_date_text(d), "05-Jan-03");
  std::string date, time;
  mail_now_text(date, time);
  // The clock moves on, so only the lengths can be checked; nine characters fit the form
  // 25-Dec-97.
  EXPECT_EQ(date.size(), 9u);
  EXPECT_EQ(time.size(), 8u);
}

TEST(MailData, LeadingDotIsDoubled) {
  std::string out;
  // A lone dot would end the message in SMTP, so it goes out as two. Just one dot is added, and
  // only at the start of a line: "..x" becomes "...x" and "a.b" stays as it is.
  append_data_line(out, ".");
  append_data_line(out, "..x");
  append_data_line(out, "a.b");
  append_data_line(out, "");
  EXPECT_EQ(out, "..\r\n...x\r\na.b\r\n\r\n");
}

// Runs a response through the scan in pieces; returns the text and how
// many bytes the scan took.
std::pair<std::string, std::size_t> scan_in_pieces(const std::string& wire, std::mt19937& rng, int max_piece) {
  MessageScan scan;
  std::string out;
  std::size_t used = 0;
  while (used < wire.size() && !scan.complete) {
    // Each piece is 1 to max_piece bytes long, cut to what is left of the wire.
    std::size_t n = std::min<std::size_t>(wire.size() - used, 1 + rng() % static_cast<unsigned>(max_piece));
    std::size_t took = scan_message_bytes(scan, std::string_view(wire).substr(used, n), out);
    // The scan may leave bytes of a piece untaken only once it has met the end line.
    EXPECT_TRUE(took == n || scan.complete);
    used += took;
  }
  EXPECT_TRUE(scan.complete);
  return {out, used};
}

TEST(MessageScan, EndLineOnlyAtLineStartAndUnstuffed) {
  // The hard cases are dots that look like the end: after other text on a line, before a CR with
  // no LF, or after 5000 characters. A line end of LF alone is accepted as well.
  struct Case {
    std::string wire;
    std::string text;
  } cases[] = {
      {".\r\n", ""},
      {"a\r\n.\r\n", "a\r\n"},
      {"..\r\n.\r\n", ".\r\n"},
      {"..leading dot\r\nx.\r\n.\r\n", ".leading dot\r\nx.\r\n"},
      {"mid .\r\n line\r\n.\r\n", "mid .\r\n line\r\n"},
      {"a\r\n.x unstuffed\r\n.\r\n", "a\r\n.x unstuffed\r\n"},
      {"a\r\n.\rb\r\n.\r\n", "a\r\n.\rb\r\n"},
      {"lax\n.\n", "lax\n"},
      {std::string(5000, 'z') + ".\r\n\r\n.\r\n", std::string(5000, 'z') + ".\r\n\r\n"},
  };
  // The fixed seed makes the cuts the same on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::string next = "+OK next reply\r\n";
  for (auto& c : cases) {
    // A limit of 1 cuts between all bytes, including inside the dot, CR, LF of the end line; the
    // largest limit lets one piece hold the whole wire and part of the next reply.
    for (int max_piece : {1, 2, 3, 7, 100000}) {
      auto [text, used] = scan_in_pieces(c.wire + next, rng, max_piece);
      EXPECT_EQ(text, c.text) << c.wire.substr(0, 40) << " piece " << max_piece;
      EXPECT_EQ(used, c.wire.size()) << "never takes a byte of the next reply";
    }
  }
}

TEST(MessageScan, IncompleteResponseStaysIncomplete) {
  MessageScan scan;
  std::string out;
  // All six bytes are taken, yet the dot is held back from the output, since it may begin the end
  // line.
  EXPECT_EQ(scan_message_bytes(scan, "abc\r\n.", out), 6u);
  EXPECT_FALSE(scan.complete);
  EXPECT_EQ(scan_message_bytes(scan, "\r", out), 1u);
  EXPECT_FALSE(scan.complete);
  // Only the LF is taken, 1 of 5 bytes; "more" is left for whatever reads the next reply.
  EXPECT_EQ(scan_message_bytes(scan, "\nmore", out), 1u);
  EXPECT_TRUE(scan.complete);
  EXPECT_EQ(out, "abc\r\n");
}

}  // namespace
}  // namespace brimlet
