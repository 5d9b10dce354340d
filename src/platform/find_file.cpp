/*
 * Searches one directory in a single pass and hands out the results from memory. find_first_file
 * resets the state, fills and sorts the entries and takes the first through find_next_file, which
 * moves an index on until the list is used up; find_close empties the state. file_exists and
 * file_length run the same search, so they accept wildcards as well.
 */
#include "platform/find_file.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

namespace brimlet {

namespace {

bool regular_file(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

FoundFile make_found(const std::string& name, const struct stat& st) {
  FoundFile f;
  f.name = name;
  f.last_write = local_date_time(static_cast<std::int64_t>(st.st_mtime));
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.mtime = static_cast<std::int64_t>(st.st_mtime);
  return f;
}

bool has_wildcard(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

}  // namespace

FileDateTime local_date_time(std::int64_t seconds_since_epoch) {
  std::time_t t = static_cast<std::time_t>(seconds_since_epoch);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  FileDateTime d;
  d.year = tm.tm_year + 1900;
  d.month = tm.tm_mon + 1;
  d.day = tm.tm_mday;
  d.hour = tm.tm_hour;
  d.minute = tm.tm_min;
  d.second = tm.tm_sec;
  return d;
}

bool find_first_file(const std::string& pattern, FindState& state) {
  state = FindState{};
  std::size_t slash = pattern.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : pattern.substr(0, slash + 1);
  std::string last = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  if (last.empty()) return false;

  struct stat st {};
  // The pattern is tried as a plain name first, so a file really called "a[1].txt" is found,
  // although as a wildcard it matches only "a1.txt".
  if (regular_file(pattern, st)) state.entries.push_back(make_found(last, st));
  if (has_wildcard(last)) {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // The plain name was looked up above; taking it again would list it twice.
        if (name == "." || name == ".." || name == last) continue;
        if (::fnmatch(last.c_str(), name.c_str(), 0) != 0) continue;
        if (regular_file(dir + name, st)) state.entries.push_back(make_found(name, st));
      }
      ::closedir(d);
    }
  }
  std::sort(state.entries.begin(), state.entries.end(),
            [](const FoundFile& a, const FoundFile& b) { return a.name < b.name; });
  return find_next_file(state);
}

bool find_next_file(FindState& state) {
  if (state.next >= state.entries.size()) return false;
  state.entry = state.entries[state.next++];
  state.name = state.entry.name;
  return true;
}

void find_close(FindState& state) { state = FindState{}; }

bool file_exists(const std::string& name) {
  FindState s;
  const bool found = find_first_file(name, s);
  find_close(s);
  return found;
}

std::uint64_t file_length(const std::string& name) {
  FindState s;
  // 0 can also mean a file that exists but is empty.
  std::uint64_t size = find_first_file(name, s) ? s.entry.size : 0;
  find_close(s);
  return size;
}

}  // namespace brimlet
