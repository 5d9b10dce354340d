#include "ftp/listing.h"

#include <cstdio>
#include <ctime>

#include "platform/text_file.h"
#include "support/text_utils.h"

namespace brimlet {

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
  if (word.empty() || word.size() > 18 || word.find_first_not_of("0123456789") != std::string::npos) return -1;
  std::int64_t n = 0;
  for (char c : word) n = n * 10 + (c - '0');
  return n;
}

std::string listing_name(std::string_view line) {
  std::string name(line.substr(skip_fields(line, 9)));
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
    if (parse_listing_line(record.since.view(), line)) ++count;
  }
  return count;
}

}  // namespace brimlet
