/*
 * Turns the text a file server sends about its files into names, sizes and comparable times.
 * Long-listing lines are cut into blank-separated fields, and the date, size and name readers each
 * work on the raw line, so a caller that reduces a line to its bare name must take the date first.
 * MLSD lines carry named facts with UTC times instead, and both forms fill the same ListedEntry.
 * Nothing is kept between calls; the one outside input to a date without a year is today's date,
 * given or read from the local clock.
 */
#include "ftp/listing.h"

#include <cstdio>
#include <ctime>

#include "core/dates.h"
#include "platform/find_file.h"

#include "platform/text_file.h"
#include "support/text_utils.h"

namespace brimlet {

// Skips leading blanks, then steps over one word and its blanks n - 1 times. For "a  b c" and n =
// 2 it passes "a" and both blanks and returns 3.
std::size_t skip_fields(std::string_view text, int n) {
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  for (int i = 1; i < n && pos < text.size(); ++i) {
    while (pos < text.size() && text[pos] != ' ') ++pos;
    while (pos < text.size() && text[pos] == ' ') ++pos;
  }
  return pos;
}

int month_number(std::string_view word) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  // A word too short to hold an abbreviation gives 0; a longer one is judged by its first three
  // letters, so "June" gives 6.
  if (word.size() < 3) return 0;
  for (int i = 0; i < 12; ++i) {
    if (equals_ignore_case(word.substr(0, 3), kMonths[i])) return i + 1;
  }
  return 0;
}

ListingDate listing_date(std::string_view line, int now_year, int now_month, int now_day) {
  std::string month_word, day_word, time_word;
  word_at(line, month_word, 6);
  word_at(line, day_word, 7);
  word_at(line, time_word, 8);
  ListingDate d;
  d.month = month_number(month_word);
  d.day = decimal_int(day_word);
  if (time_word.find(':') != std::string::npos) {
    d.has_time = true;
    d.hour = decimal_int(time_word);
    d.minute = time_word.size() > 3 ? decimal_int(std::string_view(time_word).substr(3)) : 0;
    d.year = now_year;
    // Only month and day are compared: on 10 March 2024, "Dec 31 23:50" falls in 2023, while a
    // later hour of 10 March stays in 2024.
    if (d.month > now_month || (d.month == now_month && d.day > now_day)) --d.year;
  } else {
    d.year = decimal_int(time_word);
  }
  return d;
}

ListingDate listing_date_now(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local {};
  ::localtime_r(&now, &local);
  return listing_date(line, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

std::int64_t listing_size(std::string_view line) {
  std::string word;
  word_at(line, word, 5);
  // Eighteen digits fit in 64 bits, so the sum below cannot overflow; the digit test also turns
  // away signs.
  if (word.empty() || word.size() > 18 || word.find_first_not_of("0123456789") != std::string::npos) return -1;
  std::int64_t n = 0;
  for (char c : word) n = n * 10 + (c - '0');
  return n;
}

std::string listing_name(std::string_view line) {
  std::string name(line.substr(skip_fields(line, 9)));
  // The line end is cut before the last slash is sought, so only text of this line decides the
  // name: "sub/x.txt" gives "x.txt".
  std::size_t lf = name.find('\n');
  if (lf != std::string::npos) name.resize(lf);
  std::size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  return name;
}

std::string listing_time(std::string_view line, int now_year, int now_month, int now_day) {
  ListingDate d = listing_date(line, now_year, now_month, now_day);
  // Fields that are not numbers of the expected size must not widen the
  // fixed-width text, or the byte-wise comparison would be meaningless.
  auto clamp = [](int v, int hi) { return v < 0 ? 0 : (v > hi ? hi : v); };
  char text[32];
  // Widest unit first and zero-padded, so comparing strings compares times: 5 March 2024, 14:07
  // gives "20240305 140700".
  std::snprintf(text, sizeof text, "%04d%02d%02d %02d%02d00", clamp(d.year, 9999), clamp(d.month, 99),
                clamp(d.day, 99), clamp(d.hour, 99), clamp(d.minute, 99));
  return text;
}

bool parse_listing_line(std::string_view since, std::string& line) {
  if (line.empty() || line[0] != '-') return false;
  if (!since.empty()) {
    std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    std::string stamp = listing_time(line, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    // An equal stamp passes. A date in year form has hour and minute 0 and so compares as
    // midnight.
    if (stamp < since) return false;
  }
  line = listing_name(line);
  return true;
}

int count_listing_entries(const CommandRecord& record) {
  TextReader reader(record.local_file.str());
  if (!reader.is_open()) return 0;
  int count = 0;
  std::string line;
  while (reader.next(line) && !line.empty()) {
    // An accepted line is overwritten with its bare name here; the loop's empty-line test has
    // already seen the raw text.
    if (parse_listing_line(record.since.view(), line)) ++count;
  }
  return count;
}

std::string listing_line_local_time(const CommandRecord& record, std::string& line) {
  std::time_t now = std::time(nullptr);
  std::tm local {};
  ::localtime_r(&now, &local);
  return listing_line_local_time(record, line, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

std::string listing_line_local_time(const CommandRecord& record, std::string& line, int year, int month, int day) {
  if (line.empty() || line[0] != '-') return std::string();
  ListingDate d = listing_date(line, year, month, day);
  std::string stamp;
  // A year-form date has no time of day, and shifting its midnight could move it to another day.
  if (d.has_time) {
    stamp = shift_by_time_difference(d.year, d.month, d.day, d.hour, d.minute, parse_time_difference(record));
  } else {
    stamp = time_string(d.year, d.month, d.day, 0, 0, 0);
  }
  // Must follow the date reading, since the bare name no longer holds the date fields.
  line = listing_name(line);
  return stamp;
}

bool list_line_entry(const CommandRecord& record, std::string_view text, ListedEntry& entry) {
  if (text.empty() || std::string_view("-dlbcps").find(text[0]) == std::string_view::npos) return false;
  // Cleared only once the line is accepted, so a rejected line leaves the caller's entry as it
  // was.
  entry = ListedEntry{};
  const char kind = text[0];
  entry.kind = kind == '-'   ? ListedEntry::Kind::file
               : kind == 'd' ? ListedEntry::Kind::dir
               : kind == 'l' ? ListedEntry::Kind::link
                             : ListedEntry::Kind::other;
  if (kind == 'l') {
    // A link's name stops before its target; it may lead to a directory.
    std::string name(text.substr(skip_fields(text, 9)));
    // Without an arrow, find gives npos and the whole text is the name.
    entry.name = name.substr(0, name.find(" -> "));
  } else {
    entry.name = listing_name(text);
  }
  // A link's text also includes its target, where a slash says nothing about the name.
  entry.listed_with_path = text.substr(skip_fields(text, 9)).find('/') != std::string_view::npos && kind != 'l';
  // Other kinds keep size -1 and empty times.
  if (kind != '-') return true;
  entry.size = listing_size(text);
  std::time_t t = std::time(nullptr);
  std::tm local {};
  ::localtime_r(&t, &local);
  entry.listed_time = listing_time(text, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  // A copy, because the call below cuts its line down to the name.
  std::string line(text);
  entry.local_time = listing_line_local_time(record, line);
  return true;
}

std::int64_t utc_fact_time(std::string_view text) {
  // The widths below add up to 14, so this check keeps every index in range.
  if (text.size() < 14) return -1;
  int v[6] = {};
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  std::size_t pos = 0;
  for (int i = 0; i < 6; ++i) {
    for (int d = 0; d < widths[i]; ++d, ++pos) {
      if (text[pos] < '0' || text[pos] > '9') return -1;
      v[i] = v[i] * 10 + (text[pos] - '0');
    }
  }
  if (pos < text.size() && text[pos] != '.') return -1;
  // Second 60 admits a leap second, which timegm carries into the next minute. The 1970 floor
  // keeps valid results from going negative, so -1 can only mean failure.
  if (v[0] < 1970 || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 60)
    return -1;
  std::tm t {};
  t.tm_year = v[0] - 1900;
  t.tm_mon = v[1] - 1;
  t.tm_mday = v[2];
  t.tm_hour = v[3];
  t.tm_min = v[4];
  t.tm_sec = v[5];
  // timegm reads the fields as UTC, where mktime would apply the local zone.
  return static_cast<std::int64_t>(::timegm(&t));
}

// Breaks the seconds down in UTC, the reverse of utc_fact_time: 0 gives "19700101000000".
std::string utc_fact_text(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm utc {};
  ::gmtime_r(&t, &utc);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

bool parse_mlsd_line(std::string_view line, ListedEntry& entry) {
  // The facts end at the first blank; the name is all after it.
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos || blank + 1 >= line.size()) return false;
  std::string_view facts = line.substr(0, blank);
  // From here on a false result can leave the entry partly filled, so callers must use it only on
  // true.
  entry = ListedEntry{};
  entry.name = std::string(line.substr(blank + 1));
  // A type fact is required: the first word of a long-listing line, "-rw-r--r--", has no "=" and
  // leaves this false.
  bool typed = false;
  while (!facts.empty()) {
    const std::size_t semi = facts.find(';');
    const std::string_view fact = facts.substr(0, semi);
    // After the closing ";" of "type=file;size=12;" the rest is empty, which ends the loop.
    facts = semi == std::string_view::npos ? std::string_view() : facts.substr(semi + 1);
    const std::size_t eq = fact.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(fact.substr(0, eq));
    to_lower_ascii(key);
    // Only the first "=" splits, so "type=OS.unix=symlink" keeps "OS.unix=symlink" as its value.
    std::string value(fact.substr(eq + 1));
    if (key == "type") {
      typed = true;
      to_lower_ascii(value);
      if (value == "file")
        entry.kind = ListedEntry::Kind::file;
      else if (value == "dir")
        entry.kind = ListedEntry::Kind::dir;
      else if (value == "cdir" || value == "pdir")
        return false;
      else if (value.find("link") != std::string::npos)
        entry.kind = ListedEntry::Kind::link;
      else
        entry.kind = ListedEntry::Kind::other;
    } else if (key == "size") {
      // A bad size does not reject the line; unless an earlier size fact was good, the size stays
      // -1.
      if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) continue;
      entry.size = 0;
      for (char c : value) entry.size = entry.size * 10 + (c - '0');
    } else if (key == "modify") {
      entry.modify = utc_fact_time(value);
    } else if (key == "unique") {
      entry.unique = value;
    }
  }
  // A name with a "/" in it is no entry of this directory.
  if (!typed || entry.name.find('/') != std::string::npos || entry.name == "." || entry.name == "..") return false;
  // The fact is exact UTC, so conversion to local time needs no host difference and both strings
  // are equal.
  if (entry.modify >= 0) {
    entry.local_time = file_time_string(local_date_time(entry.modify));
    entry.listed_time = entry.local_time;
  }
  return true;
}

}  // namespace brimlet
