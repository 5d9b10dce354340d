// Host listing lines: parse_listing_line with and without SINCE, the
// listing time, and the synchronisation's local time of a line shifted by
// the host-local time difference, checked against calendar arithmetic.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "core/dates.h"
#include "ftp/ftp_batch.h"
#include "ftp/listing.h"
#include "fuzz_support.h"

using namespace brimlet;
using namespace brimlet::fuzz;

namespace {

// Indexed by month - 1, so these names must stay in calendar order.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Checks the shape only: eight digits, a blank, six digits. "20249999 999999" would pass, so this
// says nothing about the date being real.
bool is_time_string(const std::string& t) {
  // The length is tested first, which keeps t[8] and the loop's indexes in range.
  if (t.size() != 15 || t[8] != ' ') return false;
  for (std::size_t i = 0; i < 15; ++i)
    if (i != 8 && (t[i] < '0' || t[i] > '9')) return false;
  return true;
}

// Formats in UTC to match the timegm call in built_line, so the expected text does not depend on
// the time zone of the machine. Seconds are fixed at 00 because a listing line carries none.
std::string stamp(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d %02d%02d00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min);
  return text;
}

int days_in(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Dividing by 4 is enough for the years 1971 to 2098 drawn below: 2000 is a leap year, and 1900
  // and 2100 lie outside the range.
  return month == 2 && year % 4 == 0 ? 29 : kDays[month - 1];
}

// Any line: the parser's invariants.
void free_line(FuzzedDataProvider& in) {
  // An empty string stands for no SINCE; otherwise it is arbitrary text, not necessarily a date.
  std::string since = in.ConsumeBool() ? std::string() : in.ConsumeRandomLengthString(20);
  std::string line = in.ConsumeRemainingBytesAsString();
  // The parser rewrites the line in place, so the checks need this copy of the original.
  const std::string before = line;
  const bool ok = parse_listing_line(since, line);
  if (!ok) {
    FUZZ_CHECK(line == before, "a refused line stays as it was");
    // Checked without SINCE only: with one, a '-' line may also be refused for its age.
    if (since.empty()) FUZZ_CHECK(before.empty() || before[0] != '-', "without SINCE every '-' line passes");
  } else {
    FUZZ_CHECK(!before.empty() && before[0] == '-', "only plain files pass");
    FUZZ_CHECK(line.find('/') == std::string::npos && line.find('\n') == std::string::npos,
               "the name is bare");
    FUZZ_CHECK(line == listing_name(before), "the line becomes its name");
    FUZZ_CHECK(before.find(line) != std::string::npos, "the name comes from the line");
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const std::string t = listing_time(before, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  FUZZ_CHECK(is_time_string(t), "a listing time is a 15-character time string");
  // A plain byte comparison of strings. It agrees with time order when both have the fixed-width
  // form, since the year comes first and the seconds last.
  if (ok && !since.empty()) FUZZ_CHECK(t >= since, "a passing line is not older than SINCE");
}

// A well-formed line of a plain file, and a time difference within a day.
void built_line(FuzzedDataProvider& in) {
  // The order of the draws decides how input bytes map to values, so moving one changes what a
  // saved input means. Starting at 1971 keeps times from 1970 on: with today 1 Jan 1971, "Jan  2
  // 00:00" means 1970, and a shift of -23:59 still gives 1 Jan 1970 00:01.
  const int now_year = in.ConsumeIntegralInRange(1971, 2098);
  const int now_month = in.ConsumeIntegralInRange(1, 12);
  const int now_day = in.ConsumeIntegralInRange(1, days_in(now_year, now_month));
  const int month = in.ConsumeIntegralInRange(1, 12);
  const bool year_form = in.ConsumeBool();
  const int year_field = in.ConsumeIntegralInRange(1971, 2098);
  // Days up to 28 exist in every month, so timegm never has to roll an impossible date such as 30
  // Feb into the next month.
  const int day = in.ConsumeIntegralInRange(1, 28);
  const int hour = in.ConsumeIntegralInRange(0, 23);
  const int minute = in.ConsumeIntegralInRange(0, 59);
  const int td_hours = in.ConsumeIntegralInRange(0, 23);
  const int td_minutes = in.ConsumeIntegralInRange(0, 59);
  const bool negative = in.ConsumeBool();
  std::string name = in.ConsumeRandomLengthString(80);
  // Leading blanks would run into the blank that separates the name from the date fields, and the
  // expected name would be ambiguous.
  std::string clean;
  for (char c : name)
    if (c != '\n' && c != '\0' && c != '/') clean += c;
  while (!clean.empty() && clean.front() == ' ') clean.erase(0, 1);
  if (clean.empty()) clean = "f";

  // Both forms fill 48 characters, well within the buffer. The name is appended afterwards as a
  // string, so its length cannot cause truncation.
  char fields[128];
  if (year_form)
    std::snprintf(fields, sizeof fields, "-rw-r--r--   1 owner  staff   4096 %s %2d  %d ", kMonths[month - 1], day,
                  year_field);
  else
    std::snprintf(fields, sizeof fields, "-rw-r--r--   1 owner  staff   4096 %s %2d %02d:%02d ",
                  kMonths[month - 1], day, hour, minute);
  std::string line = std::string(fields) + clean;

  CommandRecord r = zero_record();
  char td[32];
  // The sign is written apart from the hours, so a difference such as "-0:30" keeps it.
  std::snprintf(td, sizeof td, "%s%d:%02d", negative ? "-" : "", td_hours, td_minutes);
  r.time_difference.set(td);
  std::string reduced = line;
  const std::string got = listing_line_local_time(r, reduced, now_year, now_month, now_day);
  FUZZ_CHECK(reduced == clean, "the line is reduced to its name");
  FUZZ_CHECK(is_time_string(got), "a valid line gives a time string");

  // The year of a time-form line: this year, or last year for a date after today.
  int year = year_field;
  if (!year_form) {
    year = now_year;
    // With today 10 Mar 2024, "Mar 11" belongs to 2023 and "Mar 10" to 2024. The hour plays no
    // part, and the choice is made before the time difference is applied.
    if (month > now_month || (month == now_month && day > now_day)) --year;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = year_form ? 0 : hour;
  tm.tm_min = year_form ? 0 : minute;
  std::time_t t = ::timegm(&tm);
  // The sign covers hours and minutes together: 1 Jan 2024 00:30 with "-1:00" becomes "20231231
  // 233000". A year-form line has no clock time, so it stays at midnight unshifted.
  if (!year_form) t += (negative ? -1 : 1) * (td_hours * 3600 + td_minutes * 60);
  FUZZ_CHECK(got == stamp(t), "the host time shifted by the difference, across days, months and years");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool())
    built_line(in);
  else
    free_line(in);
  return 0;
}
