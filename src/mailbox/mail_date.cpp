/*
 * Converts between the dates of mail headers and seconds since 1970-01-01 UTC. parse_mail_date
 * cuts the text into words, finds day, month, year and time by position, checks their ranges and
 * combines them through days_from_civil and the zone offset. asctime_utc goes the other way with
 * floor_div and civil_from_days, while rfc5322_local_date leaves the zone to the C library. The
 * two calendar functions count in eras of 400 years that begin on 1 March, which puts the leap day
 * at the end of a year.
 */
#include "mailbox/mail_date.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "mailbox/message_text.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday is index 0, as in tm_wday and in the weekday sum of asctime_utc.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::int64_t kMinSeconds = -2208988800LL;  // 1900-01-01 00:00:00
constexpr std::int64_t kMaxSeconds = 253402300799LL;  // 9999-12-31 23:59:59

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Digits only, at most `max_digits` of them.
std::optional<int> number(std::string_view t, std::size_t max_digits) {
  // The digit limit also prevents overflow; callers pass 2 or 4. Signs and blanks are refused,
  // unlike with atoi.
  if (t.empty() || t.size() > max_digits) return std::nullopt;
  int v = 0;
  for (char c : t) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The words of the date: comments dropped (they nest, and a backslash
// quotes the next character), split at blanks, commas and line ends.
std::vector<std::string_view> date_words(std::string_view text, std::string& storage) {
  // The returned views point into `storage`, so the caller must keep it alive and unchanged while
  // using them.
  storage.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '(') {
      // A comment leaves a blank behind, so "24(x)Dec" still gives two words.
      storage.push_back(' ');
      i = comment_end(text, i) - 1;
    } else if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      storage.push_back(' ');
    } else {
      storage.push_back(c);
    }
  }
  std::vector<std::string_view> words;
  std::string_view s = storage;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    words.push_back(s.substr(i, j - i));
    i = j;
  }
  return words;
}

std::optional<int> month_of(std::string_view w) {
  if (w.size() < 3) return std::nullopt;
  for (int m = 0; m < 12; ++m) {
    std::string_view name = kMonths[m];
    if (!starts_with_ignore_case(w, name)) continue;
    // "Dec" or "December": a longer word must be the full name.
    static constexpr const char* kFull[] = {"january", "february", "march",     "april",   "may",      "june",
                                            "july",    "august",   "september", "october", "november", "december"};
    // "Sep" and "September" pass, "Sept" does not.
    if (w.size() == 3 || equals_ignore_case(w, kFull[m])) return m + 1;
  }
  return std::nullopt;
}

// Minutes east of UTC.
std::optional<int> zone_of(std::string_view w) {
  // Reading w[0] needs a non-empty word, which date_words guarantees. "-0330" gives 3 * 60 + 30 =
  // 210 and is returned as -210.
  if ((w[0] == '+' || w[0] == '-') && w.size() == 5) {
    auto hh = number(w.substr(1, 2), 2);
    auto mm = number(w.substr(3, 2), 2);
    if (!hh || !mm || *mm > 59) return std::nullopt;
    int minutes = *hh * 60 + *mm;
    return w[0] == '-' ? -minutes : minutes;
  }
  struct Named {
    const char* name;
    int hours;
  };
  static constexpr Named kNamed[] = {{"UT", 0},   {"UTC", 0},  {"GMT", 0},  {"Z", 0},    {"EST", -5},
                                     {"EDT", -4}, {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6},
                                     {"PST", -8}, {"PDT", -7}};
  for (const auto& n : kNamed)
    if (equals_ignore_case(w, n.name)) return n.hours * 60;
  // The military letters had their signs reversed in RFC 822: their meaning
  // is unknown, which RFC 5322 writes as -0000.
  if (w.size() == 1 && is_alpha(w[0]) && w[0] != 'j' && w[0] != 'J') return 0;
  return std::nullopt;
}

void civil_from_days(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) {
  // Shifts the origin to 0000-03-01. Day 0 becomes 719468: era 4, day 135080 of the era, year 369
  // of the era, day 306 of that year, and month index 10 counted from March. That is 1 January,
  // and the last line adds 1 for it: 369 + 1600 + 1 = 1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `m` must be 1 to 12, because it indexes the table; month_of returns nothing else.
  return m == 2 && leap(y) ? 29 : kDaysIn[m - 1];
}

// C++ division truncates toward zero, so -1 / 86400 is 0. Rounding down gives day -1, which leaves
// a time of day of 86399 seconds, or 23:59:59.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months 10 and 11 of the previous year. For 2024-03-01 the era is
  // 5, its year 24 and the day of the year 0, so 730485 + 8766 - 719468 = 19783. The date is not
  // checked here.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::int64_t> parse_mail_date(std::string_view text) {
  // A header value longer than this is no date.
  if (text.size() > 200) return std::nullopt;
  std::string storage;
  std::vector<std::string_view> w = date_words(text, storage);
  std::size_t i = 0;
  // Any word of three or more characters that starts with a letter and is no month passes as the
  // weekday; it is not compared with the date.
  if (i < w.size() && w[i].size() >= 3 && is_alpha(w[i][0]) && !month_of(w[i])) ++i;  // the day of the week
  // Guards the indexing below, which reads four words from `i` on.
  if (w.size() < i + 4) return std::nullopt;
  // "24 Dec 2026 13:05:09", or the asctime order "Dec 24 13:05:09 2026"
  // that some programs write.
  const bool asctime_order = month_of(w[i]).has_value();
  std::string_view day_word = asctime_order ? w[i + 1] : w[i];
  std::string_view year_word = asctime_order ? w[i + 3] : w[i + 2];
  std::string_view t = asctime_order ? w[i + 2] : w[i + 3];
  auto day = number(day_word, 2);
  auto month = month_of(asctime_order ? w[i] : w[i + 1]);
  auto year = number(year_word, 4);
  if (!day || !month || !year) return std::nullopt;
  int y = *year;
  // The number of digits decides, not the value: "49" is 2049, "50" is 1950 and "126" is 2026, but
  // "0026" stays 26 and is refused below.
  if (year_word.size() == 2) y += y < 50 ? 2000 : 1900;
  else if (year_word.size() == 3) y += 1900;
  if (y < 1900 || *day < 1 || static_cast<unsigned>(*day) > days_in_month(y, static_cast<unsigned>(*month)))
    return std::nullopt;

  // hh:mm or hh:mm:ss
  std::size_t c1 = t.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  std::size_t c2 = t.find(':', c1 + 1);
  auto hh = number(t.substr(0, c1), 2);
  auto mm = number(t.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1), 2);
  // Seconds may be left out, but "13:05:" is refused because the part after the second colon is
  // empty.
  std::optional<int> ss = 0;
  if (c2 != std::string_view::npos) ss = number(t.substr(c2 + 1), 2);
  // 60 is a leap second.
  if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;

  // A date without a zone is taken as UTC. Words after the zone are ignored.
  int zone = 0;
  if (w.size() > i + 4) {
    auto z = zone_of(w[i + 4]);
    if (!z) return std::nullopt;
    zone = *z;
  }
  // Zones east of UTC are ahead, so their offset is subtracted: 13:05 +0100 is 12:05 UTC. A second
  // of 60 runs over into the next minute.
  std::int64_t seconds = days_from_civil(y, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
                         *hh * 3600 + *mm * 60 + *ss - zone * 60;
  // The zone can push a valid year over the edge: 1900-01-01 00:00 +0100 falls before the lower
  // limit.
  if (seconds < kMinSeconds || seconds > kMaxSeconds) return std::nullopt;
  return seconds;
}

std::string asctime_utc(std::int64_t seconds) {
  // Clamping keeps the year at four digits.
  if (seconds < kMinSeconds) seconds = kMinSeconds;
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  std::int64_t days = floor_div(seconds, 86400);
  std::int64_t rest = seconds - days * 86400;
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  // 1970-01-01 was a Thursday.
  auto weekday = static_cast<std::size_t>(((days % 7) + 11) % 7);
  char text[40];
  std::snprintf(text, sizeof text, "%s %s %2u %02d:%02d:%02d %04lld", kDays[weekday], kMonths[month - 1], day,
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60),
                static_cast<long long>(year));
  return text;
}

std::string rfc5322_local_date(std::int64_t seconds) {
  auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // When the time cannot be expressed in local time, the date is written in UTC with offset +0000.
  if (!localtime_r(&t, &local)) {
    gmtime_r(&t, &local);
    local.tm_gmtoff = 0;
  }
  long offset = local.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off before the split; otherwise both the hours and the minutes would come
  // out negative. An offset of -12600 seconds becomes 210 minutes and prints as "-0330".
  if (offset < 0) offset = -offset;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[static_cast<std::size_t>(local.tm_wday) % 7], local.tm_mday,
                kMonths[static_cast<std::size_t>(local.tm_mon) % 12], local.tm_year + 1900, local.tm_hour,
                local.tm_min, local.tm_sec, sign, offset / 60, offset % 60);
  return text;
}

}  // namespace brimlet
