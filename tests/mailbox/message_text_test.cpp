// The message text rules of mail files: bare addresses and the dates of
// separator lines.
#include <gtest/gtest.h>

#include "mailbox/message_text.h"

namespace brimlet {
namespace {

TEST(MailAddress, ReducesToTheBareAddress) {
  // Angle brackets win over what stands around them, even with the closing one absent; without
  // them a parenthesised comment and outer blanks fall away.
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

TEST(MailDate, FromSystemDateText) {
  std::string d = "12/25/97";
  EXPECT_EQ(mail_date_text(d), "25-Dec-97");
  // The input puts the month first: 01/05/03 is the fifth of January.
  d = "01/05/03";
  EXPECT_EQ(mail_date_text(d), "05-Jan-03");
  std::string date, time;
  mail_now_text(date, time);
  // The current date cannot be fixed here, so only the widths are checked: nine characters, as in
  // 05-Jan-03.
  EXPECT_EQ(date.size(), 9u);
  EXPECT_EQ(time.size(), 8u);
}

}  // namespace
}  // namespace brimlet
