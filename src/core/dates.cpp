/*
 * Turns dates from several sources into the fixed-width text that time_string prints.
 * normalise_since cuts a digit string apart from its end, while shift_by_time_difference adds the
 * offset read by parse_time_difference and carries it from minutes up to the year. LocalDate
 * counts months from 0, but time_string and days_in_month count from 1, so 1 is added wherever a
 * LocalDate month is handed over.
 */
#include "core/dates.h"

#include <cstdio>
#include <ctime>

#include "platform/exit_code.h"
#include "support/console_text.h"
#include "support/text_utils.h"

namespace brimlet {

int days_in_month(int year, int month) {
  static constexpr int kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && year % 4 == 0) return 29;
  return kLengths[month - 1];
}

std::string time_string(int year, int month, int day, int hour, int minute, int second) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d %02d%02d%02d", year, month, day, hour, minute,
                second);
  return buf;
}

std::string& remove_blanks(std::string& text) { return replace_all(text, ' ', '\0'); }

// Crosses at most one month boundary. For March 1, 2024 (month 2, day 1) and n = 1, the month
// becomes 1, the day 1 + 29 = 30, and the subtraction leaves February 29.
void subtract_days(LocalDate& date, int n) {
  if (n >= date.day) {
    if (date.month == 0) {
      date.year -= 1;
      date.month = 11;
    } else {
      date.month -= 1;
    }
    date.day += days_in_month(date.year, date.month + 1);
  }
  date.day -= n;
}

namespace {

LocalDate today_local() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return {tm.tm_year + 1900, tm.tm_mon, tm.tm_mday};
}

// Cuts the part from `position` off the end of `text` and reads it.
int take_part(std::string& text, std::size_t position) {
  // A part that was left out reads as 0 and the text stays uncut.
  if (text.size() <= position) return 0;
  int value = decimal_int(text.substr(position));
  text.resize(position);
  return value;
}

}  // namespace

int normalise_since(CommandRecord& record) { return normalise_since(record, today_local()); }

int normalise_since(CommandRecord& record, const LocalDate& today) {
  if (record.since.empty()) {
    say_text("The specified ASOF/SINCE date is invalid.\n");
    return kEmptyDate;
  }
  std::string value = record.since.str();
  if (equals_ignore_case(value, "today")) {
    record.since.set(time_string(today.year, today.month + 1, today.day, 0, 0, 0));
    return 0;
  }
  if (equals_ignore_case(value, "yesturday")) {
    LocalDate d = today;
    subtract_days(d, 1);
    record.since.set(time_string(d.year, d.month + 1, d.day, 0, 0, 0));
    return 0;
  }
  remove_blanks(value);
  // The parts must be taken from the last to the first, since each call shortens the text.
  // "202403" has nothing beyond position 6, then gives month 3 and year 2024, and ends as
  // "20240301 000000".
  int seconds = take_part(value, 12);
  int minutes = take_part(value, 10);
  int hours = take_part(value, 8);
  int day = take_part(value, 6);
  int month = take_part(value, 4);
  int year = decimal_int(value);
  if (month < 1) month = 1;
  if (day < 1) day = 1;
  record.since.set(time_string(year, month, day, hours, minutes, seconds));
  return 0;
}

std::string file_time_string(const FileDateTime& t) {
  return time_string(t.year, t.month, t.day, t.hour, t.minute, t.second - t.second % 2);
}

TimeDifference parse_time_difference(const CommandRecord& record) {
  TimeDifference d;
  std::string text = record.time_difference.str();
  if (text.empty()) return d;
  std::size_t colon = text.find(':');
  std::string hours = text.substr(0, colon);
  if (colon != std::string::npos) d.minutes = decimal_int(text.substr(colon + 1));
  d.hours = decimal_int(hours);
  // "-0:30" is negative although its hours are 0.
  std::string lead = trimmed(hours);
  if (!lead.empty() && lead[0] == '-') {
    // "-5:30" becomes -5 hours and -30 minutes, so both parts move the time the same way.
    if (d.minutes > 0) d.minutes = -d.minutes;
  }
  return d;
}

std::string shift_by_time_difference(int year, int month, int day, int hour, int minute,
                                     const TimeDifference& difference) {
  // A month outside 1-12 (an unknown month word gives 0) has no valid time:
  // it stays month 0, below every real date, and no month table is read.
  const bool valid_month = month >= 1 && month <= 12;
  if (!valid_month) month = 0;
  hour += difference.hours;
  minute += difference.minutes;
  // One carry is enough while the difference stays within 59 minutes and 23 hours either way.
  // December 31, 2024 23:45 plus 0:30 gives minute 75, then hour 24, then "20250101 001500".
  if (minute >= 60) {
    hour += 1;
    minute -= 60;
  } else if (minute < 0) {
    hour -= 1;
    minute += 60;
  }
  if (hour > 23) {
    if (valid_month && day >= days_in_month(year, month)) {
      day = 1;
      if (month == 12) {
        month = 1;
        year += 1;
      } else {
        month += 1;
      }
    } else {
      day += 1;
    }
    hour -= 24;
  } else if (hour < 0) {
    if (valid_month && day == 1) {
      if (month == 1) {
        month = 12;
        year -= 1;
      } else {
        month -= 1;
      }
      // The length is looked up after month and year have stepped back: March 1, 2024 01:00 less
      // two hours becomes February 29, 23:00.
      day = days_in_month(year, month);
    } else {
      day -= 1;
    }
    hour += 24;
  }
  return time_string(year, month, day, hour, minute, 0);
}

}  // namespace brimlet
