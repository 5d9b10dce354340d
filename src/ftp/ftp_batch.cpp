#include "ftp/ftp_batch.h"

#include <sys/stat.h>

#include <ctime>
#include <string>

#include "front/dates.h"
#include "ftp/ftp_client.h"
#include "ftp/listing.h"
#include "ftp/target_names.h"
#include "platform/program_paths.h"
#include "platform/temp_file.h"
#include "support/messages.h"
#include "support/text_file.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {

// The directory part of a local pattern: up to its last "/" ("/" itself
// for a pattern in the root directory), or empty.
std::string local_directory_part(const std::string& pattern) {
  std::size_t slash = pattern.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return pattern.substr(0, slash);
}

std::string join_host(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// The host name a local file is stored under with CASE: only the host
// name changes; the local file keeps its own (case-sensitive) name.
std::string case_converted(const CommandRecord& record, std::string name) {
  if (record.name_case == 1) to_upper_ascii(name);
  if (record.name_case == 2) to_lower_ascii(name);
  return name;
}

// "*" lists the current directory; "dir/*" lists "dir/".
std::string listing_argument(std::string path) {
  if (path == "*") return std::string();
  if (path.size() > 1 && path.compare(path.size() - 2, 2, "/*") == 0) path.pop_back();
  return path;
}

void keep_first_failure(int& result, int code) {
  if (result == 0) result = code;
}

}  // namespace

bool local_file_passes_since(std::string_view since, const FoundFile& entry) {
  if (since.empty()) return true;
  return file_time_string(entry.last_write) >= since;
}

int count_matching_local_files(const CommandRecord& record, const std::string& pattern) {
  FindState state;
  int count = 0;
  for (int found = find_first_file(pattern, state); found; found = find_next_file(state)) {
    if (state.name.empty() || state.name[0] == '.') continue;
    if (local_file_passes_since(record.since.view(), state.entry)) ++count;
  }
  find_close(state);
  return count;
}

int send_all_matching(FtpSession& session, CommandRecord& record) {
  const char* dest = record.message_file.c_str();
  std::string pattern = record.local_dir.empty() ? record.local_file.str()
                                                 : join_local(record.local_dir.str(), record.local_file.str());
  record.local_dir.clear();
  std::string directory = local_directory_part(pattern);
  write_progress(dest, "Counting the number of matching local files...");
  int n = count_matching_local_files(record, pattern);
  if (n == 0) {
    write_message(dest, "No files matching the description were found.");
    return 90;
  }
  int result = 0;
  int number = 0;
  FindState state;
  for (int found = find_first_file(pattern, state); found; found = find_next_file(state)) {
    if (state.name.empty() || state.name[0] == '.') continue;
    if (!local_file_passes_since(record.since.view(), state.entry)) continue;
    record.local_file.set(join_local(directory, state.name));
    record.host_file.set(case_converted(record, state.name));
    ++number;
    write_message(dest, "Sending [%d of %d] --> %s", number, n, record.local_file.c_str());
    keep_first_failure(result, ftp_store(session, record));
  }
  find_close(state);
  return result;
}

int retrieve_all_matching(FtpSession& session, CommandRecord& record) {
  const char* dest = record.message_file.c_str();
  if (record.host_file == "**") record.host_file.clear();
  std::string path, directory;
  if (!record.host_dir.empty()) {
    directory = record.host_dir.str();
    path = record.host_file.empty() ? directory : directory + "/" + record.host_file.str();
    record.host_dir.clear();
  } else {
    path = record.host_file.str();
  }
  if (path.find('/') != std::string::npos && !equals_ignore_case(path, directory)) {
    directory = path;
    if (directory.size() > 1) {
      std::size_t slash = directory.rfind('/');
      directory = slash == 0 ? std::string("/") : directory.substr(0, slash);
    }
  }
  write_message(dest, "Counting the number of matching host files...");
  TempFile work;
  int listed = fetch_listing(session, record, listing_argument(path), work);
  CommandRecord counting = record;
  counting.local_file.set(work.path());
  int count = listed == 0 ? count_listing_entries(counting) : 0;
  if (count == 0) {
    write_message(dest, "No host files matching the description were found.");
    return 91;
  }
  if (count == 1) {
    write_message(dest, "[1] host file found.");
  } else {
    write_message(dest, "[%d] host files found.", count);
  }
  record.list_mode = 0;
  int result = 0;
  int number = 0;
  TextReader reader(work.path());
  std::string line;
  while (reader.is_open() && reader.next(line) && !line.empty()) {
    if (parse_listing_line(record.since.view(), line) != 1) continue;
    record.host_file.set(join_host(directory, line));
    record.local_file.set("*");
    ++number;
    write_message(dest, "Retrieving [%d of %d] --> %s", number, count, record.host_file.c_str());
    keep_first_failure(result, ftp_retrieve(session, record));
  }
  return result;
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
  if (d.has_time) {
    stamp = shift_by_time_difference(d.year, d.month, d.day, d.hour, d.minute, parse_time_difference(record));
  } else {
    stamp = time_string(d.year, d.month, d.day, 0, 0, 0);
  }
  line = listing_name(line);
  return stamp;
}

void ListingIndex::load(const CommandRecord& record, const std::string& listing_file) {
  times_.clear();
  TextReader reader(listing_file);
  std::string line;
  while (reader.is_open() && reader.next(line) && !line.empty()) {
    std::string name = listing_name(line);
    if (times_.count(name)) continue;  // the first line of a name decides
    times_.emplace(std::move(name), listing_line_local_time(record, line));
  }
}

std::string ListingIndex::find(const std::string& name) const {
  auto it = times_.find(name);
  return it == times_.end() ? std::string() : it->second;
}

std::string find_host_listing_time(const ListingIndex& index, const std::string& name) { return index.find(name); }

bool host_copy_is_current(const ListingIndex& index, const FoundFile& entry, const std::string& name) {
  std::string host = find_host_listing_time(index, name);
  return !host.empty() && file_time_string(entry.last_write) <= host;
}

bool local_copy_is_current(const CommandRecord& record, std::string& line, const std::string& local_path) {
  std::string local;
  struct stat st {};
  if (::stat(local_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    local = file_time_string(local_date_time(static_cast<std::int64_t>(st.st_mtime)));
  }
  std::string host = listing_line_local_time(record, line);
  return !local.empty() && host <= local;
}

int update_host_from_local(FtpSession& session, CommandRecord& record) {
  const char* dest = record.message_file.c_str();
  if (record.host_file == "//") record.host_file.clear();
  std::string pattern = record.local_dir.empty() ? record.local_file.str()
                                                 : join_local(record.local_dir.str(), record.local_file.str());
  record.local_dir.clear();
  std::string name_pattern = "*";
  if (pattern.find('*') != std::string::npos) {
    std::size_t slash = pattern.rfind('/');
    name_pattern = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  } else {
    // A description without "*" names a directory: all of its files.
    pattern = pattern.empty() ? std::string("*") : join_local(pattern, name_pattern);
  }
  std::string directory = local_directory_part(pattern);
  std::string host;
  if (!record.host_dir.empty()) {
    host = record.host_file.empty() ? record.host_dir.str() : record.host_dir.str() + "/" + record.host_file.str();
    record.host_dir.clear();
  } else {
    host = record.host_file.str();
  }

  write_message(dest, "Counting the number of matching local files...");
  int n = count_matching_local_files(record, pattern);
  TempFile work;
  int listed = 0;
  if (n != 0) {
    if (n == 1) {
      write_message(dest, "[1] local file found.");
    } else {
      write_message(dest, "[%d] local files found", n);
    }
    write_message(dest, "Retrieving list of matching host files...");
    std::string listed_name = name_pattern == "*" ? std::string() : name_pattern;
    std::string listing_path = !host.empty() && !listed_name.empty() ? host + "/" + listed_name
                               : !host.empty()                       ? host
                                                                     : listed_name;
    listed = fetch_listing(session, record, listing_argument(listing_path), work);
  }
  if (n == 0 || listed != 0) {
    write_message(dest, "No files matching the description were found.");
    return 94;
  }
  ListingIndex index;
  index.load(record, work.path());
  record.list_mode = 0;
  int result = 0;
  int number = 0;
  int transfers = 0;
  FindState state;
  for (int found = find_first_file(pattern, state); found; found = find_next_file(state)) {
    const std::string& name = state.name;
    if (name.empty() || name[0] == '.' || equals_ignore_case(name, "$$temp$$.dir")) continue;
    if (!local_file_passes_since(record.since.view(), state.entry)) continue;
    ++number;
    std::string host_name = case_converted(record, name);
    if (host_copy_is_current(index, state.entry, host_name)) continue;
    record.local_file.set(join_local(directory, name));
    record.host_file.set(join_host(host, host_name));
    write_message(dest, "Updating [%d of %d] --> %s", number, n, record.host_file.c_str());
    keep_first_failure(result, ftp_store(session, record));
    ++transfers;
  }
  find_close(state);
  if (result == 0 && transfers == 0) write_message(dest, "No host files required update.");
  return result;
}

int update_local_from_host(FtpSession& session, CommandRecord& record) {
  const char* dest = record.message_file.c_str();
  if (record.host_file == "**") record.host_file.clear();
  if (record.local_file == ".") record.local_file.clear();
  std::string local;
  if (!record.local_dir.empty()) {
    local = record.local_file.empty() ? record.local_dir.str()
                                      : join_local(record.local_dir.str(), record.local_file.str());
    record.local_dir.clear();
  } else {
    local = record.local_file.str();
  }
  std::string source;
  bool directory_given = false;
  if (!record.host_dir.empty()) {
    directory_given = record.host_file.empty();
    source = directory_given ? record.host_dir.str() : record.host_dir.str() + "/" + record.host_file.str();
    record.host_dir.clear();
  } else {
    source = record.host_file.str();
  }
  std::string host;
  std::size_t slash = source.rfind('/');
  if (directory_given) {
    // HOSTDIRECTORY alone names the directory the files come from.
    host = source;
  } else if (slash != std::string::npos) {
    host = source.substr(0, slash + 1);
    if (host != "/") host.pop_back();
  }

  write_message(dest, "Retrieving list of matching host files...");
  TempFile work;
  int listed = fetch_listing(session, record, listing_argument(source), work);
  if (listed != 0) return listed;
  CommandRecord counting = record;
  counting.local_file.set(work.path());
  int n = count_listing_entries(counting);
  if (n == 0) {
    write_message(dest, "No files matching the description were found.");
    return 95;
  }
  if (n == 1) {
    write_message(dest, "[1] host file found.");
  } else {
    write_message(dest, "[%d] host files found.", n);
  }
  record.list_mode = 0;
  int result = 0;
  int number = 0;
  int transfers = 0;
  TextReader reader(work.path());
  std::string line;
  while (reader.is_open() && reader.next(line) && !line.empty()) {
    if (line[0] != '-') continue;
    std::string judged = line;
    if (parse_listing_line(record.since.view(), judged) != 1) continue;
    ++number;
    std::string bare = listing_name(line);
    std::size_t first = bare.find_first_not_of('.');
    std::string local_name = first == std::string::npos ? std::string() : bare.substr(first);
    if (!is_safe_local_name(local_name)) {
      write_message(dest, "Host file skipped: its name cannot be a local file name (%s).", shown_text(bare).c_str());
      keep_first_failure(result, 77);
      continue;
    }
    std::string local_path = join_local(local, local_name);
    if (local_copy_is_current(record, line, local_path)) continue;
    record.host_file.set(join_host(host, bare));
    record.local_file.set(local_path);
    write_message(dest, "Updating [%d of %d] --> %s", number, n, record.local_file.c_str());
    keep_first_failure(result, ftp_retrieve(session, record));
    ++transfers;
  }
  if (result == 0 && transfers == 0) write_message(dest, "No local files required update.");
  return result;
}

}  // namespace brimlet
