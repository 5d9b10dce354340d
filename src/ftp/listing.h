#pragma once
// The host listing form the client understands: the long listing of
// Unix-like servers. A plain file is a line whose first character is "-";
// its name runs from the ninth blank-separated field to the end.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/command_record.h"

namespace brimlet {

// Position of the n-th (from 1) blank-separated field of `text`; the end of
// the text when it has fewer fields.
std::size_t skip_fields(std::string_view text, int n);

// 1 to 12 for "jan" .. "dec" (first three letters, any case), else 0.
int month_number(std::string_view word);

// The date of a listing line (fields 6 to 8). `has_time` when field 8 is a
// time of day, which puts the date in the current year of `now_*`, or the
// year before when it would be in the future; otherwise field 8 is the year.
struct ListingDate {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  bool has_time = false;
};
ListingDate listing_date(std::string_view line, int now_year, int now_month, int now_day);
// The same read against the local clock.
ListingDate listing_date_now(std::string_view line);

// The size of a listing line (field 5), or -1 when it is not a number.
std::int64_t listing_size(std::string_view line);

// The bare name of a listing line: from field 9 to the end, after its last
// "/".
std::string listing_name(std::string_view line);

// The 15-character time string "YYYYMMDD HHMMSS" of a listing line's date
// (fields 6 to 8, seconds 00). A date without a year lies in the current
// year of `now_*`, or the year before when it would be in the future.
std::string listing_time(std::string_view line, int now_year, int now_month, int now_day);

// True when `line` is a plain file not older than `since` (a time string,
// or empty for no test); `line` then holds only the bare name. False
// otherwise, `line` unchanged.
bool parse_listing_line(std::string_view since, std::string& line);

// The number of entries of the listing file named by `local_file`, up to
// its first empty line, that parse_listing_line accepts with `since`.
int count_listing_entries(const CommandRecord& record);

}  // namespace brimlet
