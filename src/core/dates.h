#pragma once
// Dates as text: every date comparison is a byte-wise comparison of
// 15-character time strings "yyyymmdd hhmmss".

#include <string>

#include "core/command_record.h"
#include "platform/find_file.h"

namespace brimlet {

// A broken-down local date; month counts from 0 (January).
struct LocalDate {
  int year = 0;
  int month = 0;
  int day = 0;
};

// "%04d%02d%02d %02d%02d%02d"; out-of-range parts are printed as they are.
std::string time_string(int year, int month, int day, int hour, int minute, int second);

// Rewrites `since` into a time string ("today", "yesturday", or digits
// yyyymmddhhmmss with trailing parts left out). 0, or 15 for an empty value.
int normalise_since(CommandRecord& record);
// The same with today's date given, for repeatable results.
int normalise_since(CommandRecord& record, const LocalDate& today);

// Moves the date back by n days (1 <= n < day + length of previous month).
void subtract_days(LocalDate& date, int n);

// Removes every blank, keeping the order of the rest.
std::string& remove_blanks(std::string& text);

// The time string of a local file's last-write time, an odd second lowered
// by one (the two-second resolution of the old file system).
std::string file_time_string(const FileDateTime& time);

struct TimeDifference {
  int hours = 0;
  int minutes = 0;
};
// "hh:mm" or "hh"; a leading minus makes the whole difference negative.
TimeDifference parse_time_difference(const CommandRecord& record);

// Adds the difference (one carry step per unit) and returns the time string
// with seconds 00; month is 1-12.
std::string shift_by_time_difference(int year, int month, int day, int hour, int minute,
                                     const TimeDifference& difference);

// Days in a month 1-12, February 29 in a year divisible by 4; 0 for a month
// outside 1-12, which is no valid date.
int days_in_month(int year, int month);

}  // namespace brimlet
