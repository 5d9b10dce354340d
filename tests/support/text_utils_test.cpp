#include "support/text_utils.h"

#include <gtest/gtest.h>

namespace brimlet {
namespace {

TEST(TextUtils, WordAt) {
  struct {
    const char* text;
    int n;
    const char* expected;
  } cases[] = {
      {"one   two", 2, "two"}, {"one   two", 3, "unchanged"}, {"one two  ", 3, ""},
      {"one two  ", 4, "unchanged"}, {"\tone\ntwo", 1, "one"}, {"", 1, ""},
      {"a b", 1, "a"},
  };
  for (const auto& c : cases) {
    std::string out = "unchanged";
    word_at(c.text, out, c.n);
    EXPECT_EQ(out, c.expected) << c.text << " #" << c.n;
  }
  std::string out;
  std::string long_text(1030, 'x');
  word_at(long_text, out, 1);
  EXPECT_EQ(out.size(), 1025u);
}

TEST(TextUtils, TrimReplaceCase) {
  std::string s = " \t\n \n";
  EXPECT_EQ(trim_text(s), "");
  s = "  a b \r";
  EXPECT_EQ(trim_text(s), "a b \r");
  s = "\"my name\"";
  EXPECT_EQ(replace_all(s, '"', ' '), " my name ");
  EXPECT_EQ(replace_all(s, ' ', '\0'), "myname");
  s = "ab\xc3\xa9Z9";
  EXPECT_EQ(to_upper_ascii(s), "AB\xc3\xa9Z9");
  EXPECT_EQ(last_index_of('\\', "c:/x/y"), -1);
  EXPECT_EQ(last_index_of('/', "c:/x/y"), 4);
}

TEST(TextUtils, EqualsAnyIgnoreCase) {
  EXPECT_TRUE(equals_any_ignore_case("Get", {"RETRIEVE", "GET", "RETR"}));
  EXPECT_FALSE(equals_any_ignore_case("GETX", {"RETRIEVE", "GET"}));
  EXPECT_FALSE(equals_any_ignore_case("x", {}));
}

TEST(TextUtils, ScrambleRoundTripNeverMakesLineBreaks) {
  for (std::string text : {"secret", "p@ss w=rd!~", "\xc3\xa4\xf4\x8f\xbf\xbf", ""}) {
    std::string s = text;
    scramble_text(s);
    EXPECT_EQ(s.size(), text.size());
    EXPECT_EQ(s.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << text;
    if (!text.empty()) {
      EXPECT_NE(s, text);
    }
    EXPECT_EQ(unscramble_text(s), text);
  }
  // Every printable byte and every byte UTF-8 uses.
  for (int b = 32; b <= 0xF4; ++b) {
    std::string s(1, static_cast<char>(b));
    scramble_text(s);
    ASSERT_EQ(s.size(), 1u) << b;
    EXPECT_NE(s[0], '\r');
    EXPECT_NE(s[0], '\n');
  }
  static_assert(kScrambleShift >= 1 && kScrambleShift <= 11);
}

}  // namespace
}  // namespace brimlet
