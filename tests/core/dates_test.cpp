/*
 * Checks the date helpers with fixed dates, so the results do not depend on the day of the run.
 * Two month counts are in play: LocalDate counts months from 0, while the values given to
 * shift_by_time_difference() count from 1.
 */
#include "core/dates.h"

#include <gtest/gtest.h>

namespace brimlet {
namespace {

// The default today, {2024, 2, 1}, is 1 March 2024. The value is set on a fresh record and read
// back after normalise_since() rewrites it in place.
std::string since_of(const char* value, LocalDate today = {2024, 2, 1}) {
  CommandRecord r{};
  r.since.set(value);
  EXPECT_EQ(normalise_since(r, today), 0) << value;
  return r.since.str();
}

TEST(Dates, NormaliseSince) {
  struct {
    // Missing month and day become 01, as do "00" parts, and missing time digits become zeros:
    // "201907" gives 20190701 000000. A digit past the fourteenth is kept, not cut.
    const char* value;
    LocalDate today;
    const char* expected;
  } cases[] = {
      {"TODAY", {2024, 2, 1}, "20240301 000000"},
      {"Today", {2023, 11, 31}, "20231231 000000"},
      {"YESTURDAY", {2024, 2, 1}, "20240229 000000"},  // leap year
      {"yesturday", {2023, 2, 1}, "20230228 000000"},
      {"yesturday", {2024, 0, 1}, "20231231 000000"},
      {"yesturday", {2024, 4, 17}, "20240516 000000"},
      {"yesterday", {2024, 4, 17}, "00000101 000000"},  // not a keyword
      {"2019", {}, "20190101 000000"},
      {"201907", {}, "20190701 000000"},
      {"2019 07 15 1230", {}, "20190715 123000"},
      {"20190715123045", {}, "20190715 123045"},
      {"20190000", {}, "20190101 000000"},
      {"20191340", {}, "20191340 000000"},  // out of range stays
      {"201907151230459", {}, "20190715 1230459"},
  };
  for (const auto& c : cases) EXPECT_EQ(since_of(c.value, c.today), c.expected) << c.value;

  CommandRecord empty{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(normalise_since(empty), 15);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "The specified ASOF/SINCE date is invalid.\n");
}

TEST(Dates, SubtractDaysAndBlanks) {
  LocalDate d{2000, 2, 1};  // 1 March 2000: divisible by 4, so leap
  subtract_days(d, 1);
  EXPECT_EQ(d.month, 1);
  EXPECT_EQ(d.day, 29);
  LocalDate bad{2000, 40, 1};  // no month table entry: never read past it
  subtract_days(bad, 1);
  EXPECT_EQ(bad.month, 39);
  std::string s = " 2019 07  15 ";
  EXPECT_EQ(remove_blanks(s), "20190715");
}

// Odd seconds go down by one, 59 to 58 and 1 to 0; even ones stay.
TEST(Dates, FileTimeStringLowersOddSeconds) {
  EXPECT_EQ(file_time_string({2021, 6, 9, 8, 7, 59}), "20210609 080758");
  EXPECT_EQ(file_time_string({2021, 6, 9, 8, 7, 58}), "20210609 080758");
  EXPECT_EQ(file_time_string({2021, 6, 9, 8, 7, 1}), "20210609 080700");
}

TEST(Dates, TimeDifferenceParsingAndShifting) {
  // The sign applies to both parts: "-0:30" has 0 hours, so the minutes alone carry it as -30.
  // Text without digits gives no shift.
  struct {
    const char* text;
    int hours;
    int minutes;
  } parsed[] = {{"", 0, 0}, {"2", 2, 0}, {"-1:30", -1, -30}, {"-0:30", 0, -30},
                {"5:15", 5, 15}, {"x", 0, 0}};
  for (const auto& c : parsed) {
    CommandRecord r{};
    r.time_difference.set(c.text);
    TimeDifference d = parse_time_difference(r);
    EXPECT_EQ(d.hours, c.hours) << c.text;
    EXPECT_EQ(d.minutes, c.minutes) << c.text;
  }
  struct {
    // The month counts from 1 here. Rows with month 0 or 13 still move the day by one but do not
    // roll the month, which is written as 00: month 0, day 1, 00:00 minus one hour gives day 00 at
    // 23:00.
    int y, mo, d, h, mi;
    TimeDifference diff;
    const char* expected;
  } shifts[] = {
      {2024, 2, 28, 23, 30, {1, 0}, "20240229 003000"},
      {2023, 2, 28, 23, 30, {1, 0}, "20230301 003000"},
      {2023, 12, 31, 23, 30, {1, 0}, "20240101 003000"},
      {2024, 3, 1, 0, 15, {-1, 0}, "20240229 231500"},
      {2023, 3, 1, 0, 15, {-1, 0}, "20230228 231500"},
      {2024, 1, 1, 0, 15, {-1, 0}, "20231231 231500"},
      {2024, 5, 10, 10, 45, {-1, -30}, "20240510 091500"},
      {2024, 5, 10, 10, 45, {0, 30}, "20240510 111500"},
      {2024, 5, 10, 10, 15, {0, -30}, "20240510 094500"},
      {2024, 5, 10, 10, 0, {2, 0}, "20240510 120000"},
      {2024, 0, 10, 23, 0, {2, 0}, "20240011 010000"},  // unknown month: no table read
      {2024, 0, 1, 0, 0, {-1, 0}, "20240000 230000"},
      {2024, 13, 31, 23, 0, {2, 0}, "20240032 010000"},
  };
  for (const auto& c : shifts)
    EXPECT_EQ(shift_by_time_difference(c.y, c.mo, c.d, c.h, c.mi, c.diff), c.expected)
        << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi;
}

}  // namespace
}  // namespace brimlet
