#pragma once
// Local directory search: one directory, the last path component matched
// with shell wildcards (case-sensitive, a leading "." like any character),
// regular files only (a link to one counts), sorted by name.

#include <cstdint>
#include <string>
#include <vector>

namespace brimlet {

// A file's last-write time in local time.
struct FileDateTime {
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

struct FoundFile {
  std::string name;
  FileDateTime last_write;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // the same time in seconds since the epoch
};

struct FindState {
  std::vector<FoundFile> entries;
  std::size_t next = 0;
  FoundFile entry;   // the file found last
  std::string name;  // its name, full length
};

// True when a file was found (then in `entry` and `name`).
bool find_first_file(const std::string& pattern, FindState& state);
bool find_next_file(FindState& state);
void find_close(FindState& state);

// True when a search for `name` (wildcards allowed) finds a regular file.
bool file_exists(const std::string& name);
// Size of the first regular file the search finds, 0 when none.
std::uint64_t file_length(const std::string& name);

FileDateTime local_date_time(std::int64_t seconds_since_epoch);

}  // namespace brimlet
