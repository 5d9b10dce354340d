// The scan of a POP3 multi-line response: its end line, unstuffing, and
// nothing taken of the next reply.
#include <gtest/gtest.h>

#include <random>

#include "pop3/message_receiver.h"

namespace brimlet {
namespace {

// Runs a response through the scan in pieces; returns the text and how
// many bytes the scan took.
std::pair<std::string, std::size_t> scan_in_pieces(const std::string& wire, std::mt19937& rng, int max_piece) {
  MessageScan scan;
  std::string out;
  std::size_t used = 0;
  while (used < wire.size() && !scan.complete) {
    // A piece is 1 to max_piece bytes, cut to what is left; with max_piece 1 the end line arrives
    // a byte at a time.
    std::size_t n = std::min<std::size_t>(wire.size() - used, 1 + rng() % static_cast<unsigned>(max_piece));
    std::size_t took = scan_message_bytes(scan, std::string_view(wire).substr(used, n), out);
    // Less than the whole piece may be taken only once the end line has been found.
    EXPECT_TRUE(took == n || scan.complete);
    used += took;
  }
  EXPECT_TRUE(scan.complete);
  return {out, used};
}

TEST(MessageScan, EndLineOnlyAtLineStartAndUnstuffed) {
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
  // The fixed seed makes the same cuts on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::string next = "+OK next reply\r\n";
  for (auto& c : cases) {
    for (int max_piece : {1, 2, 3, 7, 100000}) {
      // The next reply is joined on, so a scan that runs past the end line shows as a used count
      // above the size of the response.
      auto [text, used] = scan_in_pieces(c.wire + next, rng, max_piece);
      EXPECT_EQ(text, c.text) << c.wire.substr(0, 40) << " piece " << max_piece;
      EXPECT_EQ(used, c.wire.size()) << "never takes a byte of the next reply";
    }
  }
}

TEST(MessageScan, IncompleteResponseStaysIncomplete) {
  MessageScan scan;
  std::string out;
  // All six bytes are taken, but the dot is held back: what follows decides whether it opens the
  // end line or a line of text.
  EXPECT_EQ(scan_message_bytes(scan, "abc\r\n.", out), 6u);
  EXPECT_FALSE(scan.complete);
  EXPECT_EQ(scan_message_bytes(scan, "\r", out), 1u);
  EXPECT_FALSE(scan.complete);
  // Of these five bytes just the LF is taken, and "more" is left to the caller.
  EXPECT_EQ(scan_message_bytes(scan, "\nmore", out), 1u);
  EXPECT_TRUE(scan.complete);
  EXPECT_EQ(out, "abc\r\n");
}

}  // namespace
}  // namespace brimlet
