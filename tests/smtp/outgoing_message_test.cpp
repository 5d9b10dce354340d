// Sent mail as servers and mail readers want it: line ends of the text,
// several recipients, encoded words, the header block, and the body as DATA
// lines (8-bit or quoted-printable). The built message is parsed back with
// Python's email package.
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "harness/harness.h"
#include "mail/readback.h"
#include "mailbox/address_list.h"
#include "smtp/address_check.h"
#include "core/base64.h"
#include "smtp/line_splitter.h"
#include "smtp/mime_type.h"
#include "smtp/outgoing_message.h"

namespace brimlet {
namespace {

// Feeds `text` to `feed` in random pieces of 1..max_piece bytes.
template <class Feed>
void in_pieces(std::string_view text, std::mt19937& rng, std::size_t max_piece, Feed feed) {
  // With max_piece 1 every byte arrives alone; a larger value gives pieces of changing length.
  // Empty text calls feed not at all. max_piece must be at least 1, since it is the divisor below.
  std::size_t at = 0;
  while (at < text.size()) {
    // The remainder runs from 0 to max_piece - 1, so the 1 added keeps a piece from being empty
    // and the loop from standing still; min() cuts the last piece to what is left.
    std::size_t n = std::min(text.size() - at, 1 + rng() % max_piece);
    feed(text.substr(at, n));
    at += n;
  }
}

// Collects the splitter's callbacks into whole lines. The vector starts with one open line; text
// is appended to the last entry and each line end opens another. So "x\r" gives "x" and an empty
// entry, which is dropped again when finish() reports that no unfinished line remains. "no end"
// keeps its last entry, and empty text ends with no lines.
std::vector<std::string> split_lines(std::string_view text, std::mt19937& rng, std::size_t max_piece) {
  LineSplitter s;
  std::vector<std::string> lines(1);
  in_pieces(text, rng, max_piece, [&](std::string_view piece) {
    s.feed(piece, [&](std::string_view t) { lines.back().append(t); }, [&] { lines.emplace_back(); });
  });
  if (!s.finish()) lines.pop_back();
  return lines;
}

TEST(LineSplitter, CrLfCrAndLfEachEndOneLine) {
  using V = std::vector<std::string>;
  // The mixed cases fix how ends pair up: "\r\r\n\n" is CR, CR LF, LF and so three empty lines,
  // while "\n\r" is two ends, because only CR followed by LF counts as one.
  struct Case {
    std::string text;
    V lines;
  } cases[] = {
      {"a\r\nb\r\n", V{"a", "b"}},
      {"a\nb\rc\r\nd", V{"a", "b", "c", "d"}},
      {"\r\r\n\n", V{"", "", ""}},
      {"\n\r", V{"", ""}},
      {"x\r", V{"x"}},
      {"", V{}},
      {"no end", V{"no end"}},
      {"mail\r\n.\r\nsmuggled\n.\n", V{"mail", ".", "smuggled", "."}},
  };
  std::mt19937 rng(1);
  for (const auto& c : cases) {
    // Pieces of one byte put the CR and LF of a pair into separate feed() calls, so the splitter
    // has to remember a CR from one call to the next.
    for (std::size_t piece : {1u, 2u, 3u, 100u}) EXPECT_EQ(split_lines(c.text, rng, piece), c.lines) << c.text;
  }
}

TEST(AddressList, SplitsAtCommasOutsideQuotesBracketsAndComments) {
  using V = std::vector<std::string>;
  // Both lists have one entry per mailbox: "Nobody <>" still yields an empty address, so positions
  // stay matched. Empty items between commas vanish from both. After an unclosed quote the rest of
  // the text counts as one mailbox, yet the address in its angle brackets is still found.
  struct Case {
    const char* text;
    V mailboxes;
    V addresses;
  } cases[] = {
      {"a@x.test", V{"a@x.test"}, V{"a@x.test"}},
      {"a@x.test, b@y.test", V{"a@x.test", "b@y.test"}, V{"a@x.test", "b@y.test"}},
      {" a@x.test ,b@y.test,\t", V{"a@x.test", "b@y.test"}, V{"a@x.test", "b@y.test"}},
      {"\"Smith, Jo\" <j@z.test>, Bo <b@y.test>", V{"\"Smith, Jo\" <j@z.test>", "Bo <b@y.test>"},
       V{"j@z.test", "b@y.test"}},
      {"\"Say \\\"hi, there\\\"\" <q@x.test>", V{"\"Say \\\"hi, there\\\"\" <q@x.test>"}, V{"q@x.test"}},
      {"j@z.test (Jo, the boss), k@z.test", V{"j@z.test (Jo, the boss)", "k@z.test"}, V{"j@z.test", "k@z.test"}},
      {"<odd,one@x.test>, b@y.test", V{"<odd,one@x.test>", "b@y.test"}, V{"odd,one@x.test", "b@y.test"}},
      {"a@x.test,,b@y.test", V{"a@x.test", "b@y.test"}, V{"a@x.test", "b@y.test"}},
      {"Nobody <>, b@y.test", V{"Nobody <>", "b@y.test"}, V{"", "b@y.test"}},
      {"", V{}, V{}},
      {" , ", V{}, V{}},
      {"\"unclosed, quote <a@x.test>", V{"\"unclosed, quote <a@x.test>"}, V{"a@x.test"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_address_list(c.text), c.mailboxes) << c.text;
    EXPECT_EQ(recipient_addresses(c.text), c.addresses) << c.text;
  }
  // Comments nest and a backslash escapes a parenthesis. Here the depth goes to 1, then 2, the
  // escaped ")" leaves it at 2, and the final "))" brings it to 0; the comma after that is the
  // first that splits.
  EXPECT_EQ(split_address_list("j@z.test (Jo, (the, \\) boss)), k@z.test"),
            (V{"j@z.test (Jo, (the, \\) boss))", "k@z.test"}));
}

TEST(AddressList, OnlyOneRfc5321MailboxIsAnAddress) {
  // Names and comments around the address are stripped, and quoted local parts and address
  // literals are kept as written. The last two rows mark the length limit: 64 + 1 + 189 = 254
  // octets pass, one more is refused.
  struct Case {
    std::string mailbox;
    std::string address;  // empty: refused
  } cases[] = {
      {"a@b.example", "a@b.example"},
      {"Jo Smith <jo@b.example>", "jo@b.example"},
      {"\"Smith, Jo\" <jo@b.example> (work)", "jo@b.example"},
      {"jo@b.example (Jo (the) boss)", "jo@b.example"},
      {"<first.last+tag@sub-domain.b.example>", "first.last+tag@sub-domain.b.example"},
      {"\"john doe\"@b.example", "\"john doe\"@b.example"},
      {"Jo <\"a<b>c(d)\"@b.example>", "\"a<b>c(d)\"@b.example"},
      {"\"a\\\"q\"@b.example", "\"a\\\"q\"@b.example"},
      {"x@[192.0.2.1]", "x@[192.0.2.1]"},
      {"x@[IPv6:2001:db8::1]", "x@[IPv6:2001:db8::1]"},
      {"j\xc3\xb6rg@b\xc3\xa4r.example", "j\xc3\xb6rg@b\xc3\xa4r.example"},
      {"postmaster@localhost", "postmaster@localhost"},
      // What would turn into ESMTP parameters or break the path.
      {"d@e.f> NOTIFY=SUCCESS ORCPT=rfc822;boss@corp", ""},
      {"a@b.c> RET=FULL ENVID=spoof", ""},
      {"<a@b.c NOTIFY=NEVER>", ""},
      {"a@b.c\tx", ""},
      {"a b@c.example", ""},
      {"a@b.example, c@d.example", ""},
      {"nobody", ""},
      {"<>", ""},
      {"@b.example", ""},
      {"a@", ""},
      {"a..b@c.example", ""},
      {".a@c.example", ""},
      {"a@-c.example", ""},
      {"a@c..example", ""},
      {"a@c_d.example", ""},
      {"a@[1.2.3.4", ""},
      {"x@[a>NOTIFY=SUCCESS]", ""},
      {"\"unclosed@b.example", ""},
      {"a\x1b[2J@b.example", ""},
      {std::string("a\0b@c.example", 13), ""},
      {"\"a\x0b\"@b.example", ""},
      {std::string(64, 'l') + "@" + std::string(189, 'd'), std::string(64, 'l') + "@" + std::string(189, 'd')},
      {std::string(64, 'l') + "@" + std::string(190, 'd'), ""},  // 255 octets
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checked_address(c.mailbox), c.address) << c.mailbox;
    // An empty result means refusal, so there is no address to check further. An accepted one must
    // also pass valid_mailbox_address() in its bare form, which keeps the two functions in
    // agreement.
    if (!c.address.empty()) {
      EXPECT_TRUE(valid_mailbox_address(c.address)) << c.address;
    }
  }
}

// Decodes one encoded word; empty when it is not one.
std::optional<std::string> decode_word(const std::string& word) {
  // The pattern is strict on purpose of the test: the charset must be lower-case utf-8, the
  // encoding a capital Q or B, and no question mark may stand inside the text. Any other form
  // gives nullopt and fails the caller's assertion.
  static const std::regex form("=\\?utf-8\\?([QB])\\?([^?]*)\\?=");
  std::smatch m;
  if (!std::regex_match(word, m, form)) return std::nullopt;
  std::string text = m[2], out;
  // Takes upper-case hex digits, the form the encoder is expected to write: "C" gives 67 - 65 + 10
  // = 12.
  auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  if (m[1] == "Q") {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '_') out.push_back(' ');
      else if (text[i] == '=' && i + 2 < text.size()) {
        out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
        i += 2;
      } else out.push_back(text[i]);
    }
    return out;
  }
  static const std::string b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Each character adds six bits at the low end, and a byte is taken off the top as soon as eight
  // are there. "4oKs" gives the 24 bits of E2 82 AC, the euro sign. Bits already written stay in
  // the variable but are masked away, and old ones shift out of the unsigned value without harm.
  unsigned bits = 0;
  int have = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = bits << 6 | static_cast<unsigned>(b64.find(c));
    have += 6;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<char>((bits >> have) & 0xff));
    }
  }
  return out;
}

// Tells whether the string consists of complete UTF-8 sequences, by their lengths and continuation
// bytes alone. Overlong forms and surrogates are not looked for; the test's alphabet contains
// none.
bool whole_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the length: C3 >> 5 is 6, so two bytes; E2 >> 4 is 14, so
    // three; F0 >> 3 is 30, so four. A continuation byte in lead position gives 0 and fails.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Checks properties instead of fixed output: each word respects the limit, decodes by itself,
// holds whole characters, and the decoded words joined without anything between them give the text
// back.
TEST(EncodedWords, ShortWordsOfWholeCharactersThatDecodeToTheText) {
  const std::vector<std::string> alphabet = {"a", "Z", " ", "_", "=", "?", ",", "\xc3\xa4", "\xe2\x82\xac",
                                             "\xf0\x9f\x93\xa7"};
  std::mt19937 rng(2);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    // A target in bytes: the last character added may overshoot it by up to three bytes, because
    // characters are never cut.
    std::size_t length = 1 + rng() % 120;
    // Mostly ASCII in some rounds, mostly not in others: both Q and B.
    unsigned ascii_share = round % 2 ? 9 : 2;
    while (text.size() < length) {
      // Entries 0 to 6 of the alphabet are ASCII and 7 to 9 are multi-byte, so new entries have to
      // keep this order. A share of 9 makes nine picks in ten ASCII, a share of 2 two in ten.
      std::size_t k = rng() % 10 < ascii_share ? rng() % 7 : 7 + rng() % 3;
      text += alphabet[k];
    }
    // Gives limits from 20 to 75; 75 is the longest encoded word RFC 2047 permits.
    std::size_t max_word = 20 + rng() % 56;
    std::string joined;
    for (const auto& w : encoded_words(text, max_word)) {
      EXPECT_LE(w.size(), max_word);
      auto decoded = decode_word(w);
      ASSERT_TRUE(decoded) << w;
      EXPECT_TRUE(whole_utf8(*decoded)) << "a character was split: " << w;
      joined += *decoded;
    }
    EXPECT_EQ(joined, text);
  }
  // The shorter encoding is chosen.
  EXPECT_EQ(encoded_words("Hello J\xc3\xb6rg"), std::vector<std::string>{"=?utf-8?Q?Hello_J=C3=B6rg?="});
  // Two euro signs need 18 characters as Q escapes but 8 in base64. The name above goes the other
  // way: 15 characters in Q against 16 in base64.
  EXPECT_EQ(encoded_words("\xe2\x82\xac\xe2\x82\xac"), std::vector<std::string>{"=?utf-8?B?4oKs4oKs?="});
  EXPECT_TRUE(encoded_words("").empty());
}

TEST(EncodedWords, FoldedHeaderLinesStayWithin76) {
  // The limit of 67 leaves room for "Subject: ": 9 + 67 = 76, so even a word of full length fits
  // on the first line.
  std::vector<std::string> tokens = encoded_words(std::string(40, 'x') + "\xc3\xa4" + std::string(200, 'y'), 67);
  auto lines = fold_header("Subject", tokens);
  ASSERT_GT(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Subject: =?utf-8?", 0), 0u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), 76u) << lines[i];
    // A continuation line has to begin with a blank, or a reader would take it for a new header
    // field.
    if (i > 0) {
      EXPECT_EQ(lines[i][0], ' ');
    }
  }
  EXPECT_EQ(fold_header("Subject", {}), std::vector<std::string>{"Subject: "});
  // A token too long for any line is kept whole on its own line.
  std::string long_token(90, 'z');
  EXPECT_EQ(fold_header("To", {"a,", long_token, "b"}), (std::vector<std::string>{"To: a,", " " + long_token, " b"}));
}

TEST(MessageHeaders, PlainAsciiKeepsTheLinesAndAddsDateAndMessageId) {
  MessageHeaders h;
  h.from = "Jo Smith <jo@example.test>";
  h.to = "a@x.test, b@y.test";
  h.mailer = "Brimlet Version 1.0c";
  h.subject = "Status";
  h.date = 1798113909;
  h.message_id = "<1.2.3@host.example.test>";
  auto lines = message_header_lines(h, BodyEncoding::seven_bit);
  // A seven-bit body brings no MIME lines, hence six lines here and nine further down.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "From: Jo Smith <jo@example.test>");
  EXPECT_EQ(lines[1], "To: a@x.test, b@y.test");
  EXPECT_EQ(lines[2], "X-Mailer: Brimlet Version 1.0c");
  EXPECT_EQ(lines[3], "Subject: Status");
  EXPECT_TRUE(std::regex_match(lines[4], std::regex("Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Dec|Jan) 202[67] "
                                                    "\\d\\d:\\d\\d:\\d\\d [+-]\\d{4}")))
      << lines[4];
  EXPECT_EQ(lines[5], "Message-ID: <1.2.3@host.example.test>");

  // A recipient file keeps its folded To: lines.
  std::vector<std::string> file = {std::string(30, 'a'), std::string(30, 'b'), std::string(30, 'c')};
  // The header struct holds a pointer, so the vector must live until the lines are built. While it
  // is set, its entries are used for To: in place of h.to, which still has its old value.
  h.recipient_lines = &file;
  lines = message_header_lines(h, BodyEncoding::seven_bit);
  EXPECT_EQ(lines[1], "To: " + file[0] + ", " + file[1] + ",");
  EXPECT_EQ(lines[2], "        " + file[2]);

  // A long line alone makes the body quoted-printable, said in MIME headers.
  h.recipient_lines = nullptr;
  // With the pointer cleared, h.to is used again on one line, so the three MIME lines follow the
  // usual six at positions 6 to 8.
  lines = message_header_lines(h, BodyEncoding::quoted_printable);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[6], "MIME-Version: 1.0");
  EXPECT_EQ(lines[7], "Content-Type: text/plain; charset=utf-8");
  EXPECT_EQ(lines[8], "Content-Transfer-Encoding: quoted-printable");
  EXPECT_EQ(message_header_lines(h, BodyEncoding::eight_bit)[8], "Content-Transfer-Encoding: 8bit");

  const std::string id = make_message_id("host.example.test");
  EXPECT_TRUE(std::regex_match(id, std::regex("<\\d+\\.\\d+\\.[0-9a-f]{16}@host\\.example\\.test>"))) << id;
  // Two calls for the same host must differ, since a message ID has to be unique.
  EXPECT_NE(id, make_message_id("host.example.test"));
  // The result may depend on the machine running the test, so only its characters are checked, not
  // its value.
  std::string domain = message_id_domain("jo@example.test");
  EXPECT_TRUE(std::regex_match(domain, std::regex("[A-Za-z0-9.-]+"))) << domain;
}

TEST(BodyScan, ChoosesTheEncoding) {
  // A line may have 998 characters without its line end. Two such lines in a row show that the
  // count restarts at each end, and the 999 in the middle row that one long line decides for the
  // whole body, even with short lines after it. A NUL forces quoted-printable even where 8-bit is
  // allowed.
  struct Case {
    std::string text;
    bool eight_bit_ok;
    BodyEncoding want;
  } cases[] = {
      {"plain\r\ntext\n", true, BodyEncoding::seven_bit},
      {std::string(998, 'x') + "\r\n" + std::string(998, 'y'), true, BodyEncoding::seven_bit},
      {std::string(999, 'x'), true, BodyEncoding::quoted_printable},
      {"short\n" + std::string(999, 'x') + "\rshort", true, BodyEncoding::quoted_printable},
      {"caf\xc3\xa9\n", true, BodyEncoding::eight_bit},
      {"caf\xc3\xa9\n", false, BodyEncoding::quoted_printable},
      {std::string("nul\0inside", 10), true, BodyEncoding::quoted_printable},
      {"", true, BodyEncoding::seven_bit},
  };
  std::mt19937 rng(3);
  for (const auto& c : cases) {
    BodyScan scan;
    // Pieces of up to seven bytes make the scan carry its line length over many calls; a count
    // kept per piece would never reach 999.
    in_pieces(c.text, rng, 7, [&](std::string_view piece) { scan.feed(piece); });
    scan.finish();
    EXPECT_EQ(scan.encoding(c.eight_bit_ok), c.want) << c.text.substr(0, 30);
  }
}

// Runs a whole text through the encoder. Both feed() and finish() append to the same string, and
// finish() is needed for a last line without an end: "last line" comes out as "last line\r\n",
// while empty text stays empty.
std::string encoded(BodyEncoding e, std::string_view text, std::mt19937& rng, std::size_t max_piece) {
  BodyEncoder enc(e);
  std::string out;
  in_pieces(text, rng, max_piece, [&](std::string_view piece) { enc.feed(piece, out); });
  enc.finish(out);
  return out;
}

TEST(BodyEncoder, DataLinesEndCrLfAndLeadingDotsAreDoubled) {
  struct Case {
    std::string text;
    std::string wire;
  } cases[] = {
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      {".\r\n..x\r\na.b\r\n\r\n", "..\r\n...x\r\na.b\r\n\r\n"},
      // The shape of SMTP smuggling: a bare LF or CR never reaches the wire.
      {"x\n.\nMAIL FROM:<e@v>\r.\r", "x\r\n..\r\nMAIL FROM:<e@v>\r\n..\r\n"},
      {"last line", "last line\r\n"},
      {"", ""},
      {"8-bit \xc3\xa4\n", "8-bit \xc3\xa4\r\n"},
  };
  std::mt19937 rng(4);
  for (const auto& c : cases) {
    for (auto e : {BodyEncoding::seven_bit, BodyEncoding::eight_bit}) {
      // With single bytes every dot begins a piece, so doubling must go by the position in the
      // line: the dot in "a.b" stays single.
      for (std::size_t piece : {1u, 2u, 100u}) EXPECT_EQ(encoded(e, c.text, rng, piece), c.wire) << c.text;
    }
  }
}

// Quoted-printable DATA read back: dots unstuffed, soft breaks joined,
// escapes decoded; every line end becomes CR LF.
std::string decode_qp_wire(const std::string& wire) {
  std::string out;
  std::size_t at = 0;
  auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  while (at < wire.size()) {
    // The loop relies on each wire line, the last included, ending in CR LF, as the encoder writes
    // them.
    std::size_t end = wire.find("\r\n", at);
    std::string line = wire.substr(at, end - at);
    at = end + 2;
    // The added dot comes off first, because it was put on after the quoted-printable encoding.
    if (!line.empty() && line[0] == '.') line.erase(0, 1);
    // Looked for before the escapes are decoded: a literal equals sign travels as =3D, so a bare
    // one at the end of a line can only be a soft break.
    bool soft = !line.empty() && line.back() == '=';
    if (soft) line.pop_back();
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '=') {
        out.push_back(static_cast<char>(hex(line[i + 1]) * 16 + hex(line[i + 2])));
        i += 2;
      } else {
        out.push_back(line[i]);
      }
    }
    if (!soft) out.append("\r\n");
  }
  return out;
}

// Builds the expected text for the decoder above. An unfinished last line gets CR LF too, just as
// the encoder closes it: "a\nb" becomes "a\r\nb\r\n".
std::string crlf_lines(std::string_view text) {
  std::mt19937 rng(0);
  std::string out;
  for (const auto& l : split_lines(text, rng, 1 << 20)) out += l + "\r\n";
  return out;
}

TEST(BodyEncoder, QuotedPrintableKeepsEveryByteWithinSeventySixColumns) {
  // A full line is 75 characters and the "=" of a soft break. After 74 characters =FF would reach
  // column 77, so it moves down whole. A dot that lands first on a continued line is doubled
  // although it is not first in the text. A blank followed by a soft break needs no escape, one
  // before a real line end does.
  struct Case {
    std::string text;
    std::string wire;
  } cases[] = {
      {"a=b\r\n", "a=3Db\r\n"},
      {"trailing blank \r\ntab\t\r\nmid blank x\r\n", "trailing blank=20\r\ntab=09\r\nmid blank x\r\n"},
      {"caf\xc3\xa9\n", "caf=C3=A9\r\n"},
      {".dot\r\n", "..dot\r\n"},
      {std::string(80, 'x') + "\r\n", std::string(75, 'x') + "=\r\n" + std::string(5, 'x') + "\r\n"},
      {std::string(74, 'x') + "\xff\r\n", std::string(74, 'x') + "=\r\n=FF\r\n"},
      {std::string(75, 'x') + ".\r\n", std::string(75, 'x') + "=\r\n..\r\n"},
      {std::string(74, 'x') + " y\r\n", std::string(74, 'x') + " =\r\ny\r\n"},
      {std::string("\0\x7f", 2), "=00=7F\r\n"},
  };
  std::mt19937 rng(5);
  for (const auto& c : cases) {
    for (std::size_t piece : {1u, 3u, 100u})
      EXPECT_EQ(encoded(BodyEncoding::quoted_printable, c.text, rng, piece), c.wire) << c.text;
  }

  // The length of 13 takes in the literal's closing NUL, so NUL is one of the bytes drawn.
  const std::string bytes = std::string("ab =.\t\r\n\xc3\xa4\xff\x01", 13);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    std::size_t length = rng() % 3000;
    // The drawn length stays below 3000, so the loop adds nothing in this round and it tests one
    // single line of 5000 characters.
    if (round == 0) text = std::string(5000, 'L');
    while (text.size() < length) text.push_back(bytes[rng() % bytes.size()]);
    std::string wire = encoded(BodyEncoding::quoted_printable, text, rng, 1 + rng() % 300);
    EXPECT_EQ(decode_qp_wire(wire), crlf_lines(text));
    std::size_t at = 0;
    while (at < wire.size()) {
      std::size_t end = wire.find("\r\n", at);
      ASSERT_NE(end, std::string::npos);
      std::string line = wire.substr(at, end - at);
      // The 76 columns apply to the text without the transparency dot; on the wire such a line may
      // have 77.
      if (!line.empty() && line[0] == '.') line.erase(0, 1);
      EXPECT_LE(line.size(), 76u);
      // Since the line was cut at CR LF, a CR or LF found here would be a bare one. Control and
      // 8-bit bytes must have been escaped.
      EXPECT_EQ(line.find_first_of(std::string("\r\n\x01\xff\0", 5)), std::string::npos);
      if (!line.empty()) {
        EXPECT_TRUE(line.back() != ' ' && line.back() != '\t') << line;
      }
      at = end + 2;
    }
  }
}

// Python's email package gives the decoded text with LF or CR LF line ends.
std::string lf_lines(const std::string& text) { return std::regex_replace(text, std::regex("\r\n"), "\n"); }

// The stored message as a server keeps it: header lines, the empty line,
// and the DATA text with its transparency dots taken off.
std::string stored_message(const std::vector<std::string>& header, const std::string& wire) {
  // Undoes the dot doubling but leaves quoted-printable as it is, since decoding that is the mail
  // reader's part. The empty line has to be there even for an empty body, as it ends the header.
  std::string out;
  for (const auto& l : header) out += l + "\r\n";
  out += "\r\n";
  std::size_t at = 0;
  while (at < wire.size()) {
    std::size_t end = wire.find("\r\n", at);
    std::string line = wire.substr(at, end - at);
    if (!line.empty() && line[0] == '.') line.erase(0, 1);
    out += line + "\r\n";
    at = end + 2;
  }
  return out;
}

struct Built {
  std::vector<std::string> header;
  std::string wire;
};

// Header and body have to use the same encoding, or Content-Transfer-Encoding would not describe
// the body. The text is therefore scanned to its end first, and that one result feeds both.
Built build(const MessageHeaders& h, const std::string& text) {
  std::mt19937 rng(6);
  BodyScan scan;
  scan.feed(text);
  scan.finish();
  Built b;
  b.header = message_header_lines(h, scan.encoding());
  b.wire = encoded(scan.encoding(), text, rng, 4096);
  return b;
}

TEST(MessageHeaders, NonAsciiMessageParsesBackWithPython) {
  // The literal is broken before "e" because a hex escape takes in all hex digits that follow;
  // joined, 9f and e would be read as one escape.
  const std::string long_subject =
      "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln \xf0\x9f\x93\xa7 \xe2\x80\x94 a subject long enough to be folded over "
      "several lines, with \xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f throughout \xe2\x82\xac";
  // The mixed line ends, the leading dot and the trailing blanks each exercise one encoder rule.
  // The run of 5000 letters is what turns the 8-bit text into quoted-printable, which the cte
  // check below expects.
  const std::string body = "Hall\xc3\xb6 \xe2\x80\x94 \xf0\x9f\x93\xa7\r\n.a dot line\r\nbare LF\nbare CR\r" +
                           std::string(5000, 'L') + "\r\ntrailing blanks  \r\nFrom the start\r\nend";
  MessageHeaders h;
  h.from = "J\xc3\xb6rg M\xc3\xbcller <joerg@example.test>";
  h.to = "Zo\xc3\xab <zoe@example.test>, plain@example.test, \"Smith, Ann\" <ann@example.test>";
  h.mailer = "Brimlet Version 1.0c";
  h.subject = long_subject;
  h.date = 1798113909;
  h.message_id = make_message_id("host.example.test");
  Built b = build(h, body);
  for (const auto& l : b.header) {
    EXPECT_LE(l.size(), 76u) << l;
    for (char c : l) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << l;
  }

  test::ScratchDir dir;
  dir.write("msg.eml", stored_message(b.header, b.wire));
  // An assertion, because the reads below take their data from the directory this call fills.
  ASSERT_TRUE(test::run_readback("parse", dir.file("msg.eml"), dir.file("out")));
  EXPECT_EQ(dir.read("out/subject"), long_subject);
  EXPECT_EQ(dir.read("out/from_name"), "J\xc3\xb6rg M\xc3\xbcller");
  EXPECT_EQ(dir.read("out/from_addr"), "joerg@example.test");
  // One recipient per line as name|address; the name is empty for a plain address, and the quotes
  // around "Smith, Ann" are gone.
  EXPECT_EQ(dir.read("out/to"), "Zo\xc3\xab|zoe@example.test\n|plain@example.test\nSmith, Ann|ann@example.test");
  EXPECT_EQ(dir.read("out/date"), "1798113909");
  EXPECT_EQ(dir.read("out/message_id"), h.message_id);
  EXPECT_EQ(dir.read("out/cte"), "quoted-printable");
  // crlf_lines() first turns the bare CR and LF into line ends and closes the last line; then both
  // sides are brought to LF, so the reader's choice of line end does not matter.
  EXPECT_EQ(lf_lines(dir.read("out/body")), lf_lines(crlf_lines(body)));
  EXPECT_EQ(dir.read("out/defects"), "");
}

TEST(MessageHeaders, EightBitBodyAndRecipientFileParseBackWithPython) {
  const std::string body = "Gr\xc3\xbc\xc3\x9f" "e\r\n..two dots\r\n";
  std::vector<std::string> file = {"Zo\xc3\xab <zoe@example.test>", "bo@example.test (Bo)"};
  MessageHeaders h;
  h.from = "jo@example.test (J\xc3\xb6)";
  h.recipient_lines = &file;
  h.mailer = "Brimlet Version 1.0c";
  h.subject = "plain subject";
  h.date = 1798113909;
  h.message_id = make_message_id("host.example.test");
  Built b = build(h, body);
  // Index 3 also shows that both recipients fit on one To: line; a folded one would move the
  // subject down.
  EXPECT_EQ(b.header[3], "Subject: plain subject");

  test::ScratchDir dir;
  dir.write("msg.eml", stored_message(b.header, b.wire));
  ASSERT_TRUE(test::run_readback("parse", dir.file("msg.eml"), dir.file("out")));
  EXPECT_EQ(dir.read("out/from_name"), "J\xc3\xb6");
  EXPECT_EQ(dir.read("out/from_addr"), "jo@example.test");
  // A comment is no display name to a reader; only the sender's, being
  // encoded, became one.
  EXPECT_EQ(dir.read("out/to"), "Zo\xc3\xab|zoe@example.test\n|bo@example.test");
  EXPECT_EQ(dir.read("out/cte"), "8bit");
  // This body has only CR LF ends and a finished last line, so it can be compared without
  // crlf_lines().
  EXPECT_EQ(lf_lines(dir.read("out/body")), lf_lines(body));
  EXPECT_EQ(dir.read("out/defects"), "");
}

TEST(MailAddress, FoldsToHeaderNearSeventyTwoColumns) {
  std::string a(30, 'a'), b(30, 'b'), c(30, 'c');
  auto lines = folded_to_header({a, b, c});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "To: " + a + ", " + b + ",");
  EXPECT_EQ(lines[1], "        " + c);
  // Exactly 72 still fits; 73 does not.
  std::string x(34, 'x');
  EXPECT_EQ(folded_to_header({x, std::string(32, 'y')}).size(), 1u);  // 38 + 32 + 2 = 72
  EXPECT_EQ(folded_to_header({x, std::string(33, 'y')}).size(), 2u);
  // No recipients give no line at all, unlike fold_header(), which still writes the bare field
  // name.
  EXPECT_TRUE(folded_to_header({}).empty());
  EXPECT_EQ(folded_to_header({"one"}), std::vector<std::string>{"To: one"});
}

TEST(MailData, LeadingDotIsDoubled) {
  // Each call appends to the same string, so the expected value is all four lines in order; the
  // empty one adds just CR LF.
  std::string out;
  append_data_line(out, ".");
  append_data_line(out, "..x");
  append_data_line(out, "a.b");
  append_data_line(out, "");
  EXPECT_EQ(out, "..\r\n...x\r\na.b\r\n\r\n");
}

// Base64 lines of an attachment: whatever the pieces, the same lines of 76
// characters, and the size known before.
TEST(Attachment, Base64LinesInAnyPiecesDecodeToTheBytes) {
  std::mt19937 rng(7);
  // 57 bytes make exactly one line of 76 characters, so 56, 57, 58 and 114 sit around the line
  // limits, and 0 to 3 go through the padding cases.
  for (std::size_t size : {0u, 1u, 2u, 3u, 56u, 57u, 58u, 114u, 4096u, 100000u}) {
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>(rng()));
    std::string whole;
    Base64Lines one;
    one.feed(bytes, whole);
    one.finish(whole);
    for (std::size_t max_piece : {1u, 2u, 5u, 1000u}) {
      std::string pieces;
      Base64Lines b;
      in_pieces(bytes, rng, max_piece, [&](std::string_view p) { b.feed(p, pieces); });
      b.finish(pieces);
      EXPECT_EQ(pieces, whole) << size << " in pieces of " << max_piece;
    }
    // The size counts the line ends: 58 bytes give 76 + 2 for the first line and 4 + 2 for the
    // second, 84 in all.
    EXPECT_EQ(whole.size(), Base64Lines::encoded_size(size)) << size;
    std::string joined, decoded;
    for (std::size_t at = 0; at < whole.size();) {
      const std::size_t end = whole.find("\r\n", at);
      ASSERT_NE(end, std::string::npos);
      EXPECT_LE(end - at, 76u);
      // Each line but the last must be full; the last may be shorter.
      if (end + 2 < whole.size()) {
        EXPECT_EQ(end - at, 76u);
      }
      joined += whole.substr(at, end - at);
      at = end + 2;
    }
    // Lines can simply be joined because 57 is a multiple of 3, so padding appears at the very end
    // and nowhere between.
    ASSERT_TRUE(base64_decode(joined, decoded));
    EXPECT_EQ(decoded, bytes);
  }
  std::string out;
  // One input has a character outside the alphabet, the other a length of 4n + 1, whose last
  // character carries six bits and so no whole byte.
  EXPECT_FALSE(base64_decode("ab$d", out));
  EXPECT_FALSE(base64_decode("abcde", out));
}

TEST(Attachment, FileNameAsAQuotedStringOrInTheRfc2231Form) {
  EXPECT_EQ(attachment_header_lines("text/plain", "my \"log\".txt"),
            (std::vector<std::string>{"Content-Type: text/plain", "Content-Disposition: attachment;",
                                      " filename=\"my \\\"log\\\".txt\"", "Content-Transfer-Encoding: base64"}));
  // A name outside ASCII is percent-encoded as UTF-8. The blank becomes %20 and the percent sign
  // itself %25, so decoding is unambiguous.
  EXPECT_EQ(attachment_header_lines("image/png", "\xc3\xa9t\xc3\xa9 50%.png")[2],
            " filename*=utf-8''%C3%A9t%C3%A9%2050%25.png");
}

TEST(Attachment, TypeFromTheFirstBytes) {
  MimeTypes types;
  // The data contains NUL bytes, so the length is given below; built from the pointer alone, the
  // string would end after the 8-byte signature. The 1 taken off is the literal's own closing NUL.
  const char png[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0";
  EXPECT_EQ(types.of(std::string(png, sizeof png - 1)), "image/png");
  EXPECT_EQ(types.of("just some words\nof text\n"), "text/plain");
  EXPECT_EQ(types.of(""), "application/octet-stream");
}

}  // namespace
}  // namespace brimlet
