#pragma once
// The host listing form the client understands: the long listing of
// Unix-like servers. A plain file is a line whose first character is "-";
// its name runs from the ninth blank-separated field to the end.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/command_record.h"
#include "core/dates.h"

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

// The local time string of a plain-file listing line, its time of day
// shifted by the record's host-local time difference (a year-form date is
// not shifted); the line is then reduced to its bare name. Empty, and the
// line unchanged, for any other line.
std::string listing_line_local_time(const CommandRecord& record, std::string& line);
// The same with today's date given (month 1-12), for repeatable results.
std::string listing_line_local_time(const CommandRecord& record, std::string& line, int year, int month, int day);

// "YYYYMMDDHHMMSS" (any fraction after it ignored), a UTC time as MDTM
// and MLSD's modify fact give it: seconds since the epoch, or -1 when the
// text is no such time.
std::int64_t utc_fact_time(std::string_view text);
// The same time as MFMT and MDTM write it.
std::string utc_fact_text(std::int64_t seconds);

// One entry of a host listing, whichever form the server listed it in.
struct ListedEntry {
  enum class Kind { file, dir, link, other };
  Kind kind = Kind::other;
  std::string name;        // the bare name (a link's without its " -> target")
  std::int64_t size = -1;  // -1 when not given
  // Exact UTC seconds (an MLSD modify fact), or -1: then `local_time` is
  // the minute a LIST line shows, as a local time string shifted by the
  // host-local time difference, and `listed_time` the same unshifted.
  std::int64_t modify = -1;
  std::string local_time;
  std::string listed_time;
  std::string unique;      // MLSD's unique fact, when given
  // The server listed the name with a path ("sub/x", "../x"): only its
  // last part is the name, and nothing is deleted on the strength of it.
  bool listed_with_path = false;
};

// An MLSD (or MLST) line, "fact=value;...; name" (RFC 3659): false for a
// line that is not one, or names "." and ".." (cdir, pdir). Fact names in
// any case; type "OS.unix=symlink" and the like read as links.
bool parse_mlsd_line(std::string_view line, ListedEntry& entry);
// A LIST line: false for a line that is no entry ("total 12"). The time of
// a plain file's line is read as listing_line_local_time reads it.
bool list_line_entry(const CommandRecord& record, std::string_view line, ListedEntry& entry);

}  // namespace brimlet
