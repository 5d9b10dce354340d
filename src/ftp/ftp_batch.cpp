#include "ftp/ftp_batch.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "core/dates.h"
#include "core/target_names.h"
#include "ftp/ftp_client.h"
#include "ftp/ftp_mirror.h"
#include "ftp/ftp_parallel.h"
#include "ftp/listing.h"
#include "platform/exit_code.h"
#include "platform/program_paths.h"
#include "platform/temp_file.h"
#include "platform/text_file.h"
#include "support/messages.h"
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

// One file of the batch: its two names, and what every transfer of the
// record shares (the type and the SITE command after it). The names are
// held to what the user could have given; false after the refusal.
bool batch_transfer(const CommandRecord& record, const Reporter& report, const std::string& local_path,
                    const std::string& host_path, TransferOrder& order, bool host_first = false) {
  const bool fit = host_first ? name_fits(report, host_path, "HOSTFILE") && name_fits(report, local_path, "LOCALFILE")
                              : name_fits(report, local_path, "LOCALFILE") && name_fits(report, host_path, "HOSTFILE");
  if (!fit) return false;
  order = TransferOrder{};
  order.host_path = host_path;
  order.local_path = local_path;
  order.ascii = record.ascii_mode != 0;
  order.site_command = record.site_command.str();
  apply_record_options(record, order);
  return true;
}

// A file a listing shows that passes SINCE (a time string, or empty for no
// test): by the time the listing shows, unshifted.
bool listed_file_passes(std::string_view since, const ListedEntry& e) {
  if (e.kind != ListedEntry::Kind::file) return false;
  return since.empty() || e.listed_time >= since;
}

// The modification time a LIST line's minute stands for (local time), or -1.
std::int64_t local_stamp_seconds(const std::string& stamp) {
  if (stamp.size() != 15) return -1;
  std::tm t {};
  if (std::sscanf(stamp.c_str(), "%4d%2d%2d %2d%2d%2d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                  &t.tm_sec) != 6)
    return -1;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  t.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&t);
  return seconds == static_cast<std::time_t>(-1) ? -1 : static_cast<std::int64_t>(seconds);
}

// A retrieval keeps what the listing said of its host file: the exact time
// where the listing gave it, else LIST's minute for when nothing better is
// offered.
void take_listed_facts(const ListedEntry& e, TransferOrder& order) {
  order.host_modify = e.modify;
  order.listed_modify = e.modify < 0 ? local_stamp_seconds(e.local_time) : -1;
  order.host_size = e.size;
}

void say_host_files_found(const Reporter& dest, int count) {
  if (count == 1) {
    write_message(dest, "[1] host file found.");
  } else {
    write_message(dest, "[%d] host files found.", count);
  }
}

// A missing local directory is made (with the user's umask), its missing
// parents first, and the user is told of each one made. 0 or 77.
int make_local_directory(const Reporter& dest, const std::string& path, bool dry_run = false) {
  if (path.empty()) return 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    write_error(dest, "Error creating local directory (%s).", path.c_str());
    return kLocalFile;
  }
  if (dry_run) {
    write_message(dest, "Would create local directory %s.", path.c_str());
    return 0;
  }
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos < path.size() && path[pos] != '/') continue;
    if (path[pos - 1] == '/') continue;  // "a//b"
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0777) == 0) {
      write_message(dest, "Local directory %s was created.", part.c_str());
    } else if (errno != EEXIST) {
      write_error(dest, "Error creating local directory (%s).", part.c_str());
      return kLocalFile;
    }
  }
  return 0;
}

// A directory the host does not have yet. 0 or 86.
int make_host_directory(FtpSession& session, const CommandRecord& record, const std::string& path) {
  if (record.dry_run) {
    write_message(session.report, "Would create host directory %s.", path.c_str());
    return 0;
  }
  std::string reply;
  int sent = ftp_command(session, record, reply, "MKD " + path);
  if (sent == kReplied && reply_is(reply, "257")) {
    write_message(session.report, "Host directory %s was created.", path.c_str());
    return 0;
  }
  if (sent != kCommandRefused)
    write_error(session.report, "Host error issuing \"MKD\" command: %s", reply.c_str());
  return kFtpMkdRefused;
}

// RECURSIVE walks at most this deep below its starting directory, and
// takes at most this many entries (files and directories) in all.
constexpr std::size_t kTreeDepthLimit = 32;
constexpr std::size_t kTreeEntryLimit = 100000;

// A directory below the depth limit is skipped, with a message.
bool depth_allowed(const Reporter& report, std::size_t depth, const std::string& path) {
  if (depth <= kTreeDepthLimit) return true;
  write_error(report, "Directory skipped: it is more than %zu levels deep (%s).",
              kTreeDepthLimit, shown_text(path).c_str());
  return false;
}

void say_tree_too_large(const Reporter& report) {
  write_error(report, "The tree holds more than %zu entries: the rest of it is left out.",
              kTreeEntryLimit);
}

// A directory or a link (which may lead to one).
bool may_be_directory(const ListedEntry& e) {
  return e.kind == ListedEntry::Kind::dir || e.kind == ListedEntry::Kind::link;
}

// The host directory `path` and every missing parent, parent first: each
// level is looked up in its parent's listing, and the first missing one
// and all below it are made. An existing level is not an error. 0 or 86.
int make_host_directory_path(FtpSession& session, const CommandRecord& record, const std::string& path) {
  std::string parent = !path.empty() && path[0] == '/' ? "/" : "";
  bool missing = false;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    const std::string level = join_host(parent, part);
    if (!missing && part != "..") {
      WorkListing work;
      session.quiet_refusal = true;
      int listed = fetch_listing(session, record, parent, work);
      session.quiet_refusal = false;
      session.refusal.clear();
      bool found = false;
      if (listed == 0)
        for (const ListedEntry& e : work.entries(record)) found = found || (may_be_directory(e) && e.name == part);
      missing = !found;
    }
    if (missing)
      if (int failed = make_host_directory(session, record, level)) return failed;
    parent = level;
  }
  return 0;
}

// True when `path`, whose listing `work` (with its `entries`) is, names a
// directory: its last part holds no wildcard (and is not empty: "dir/"
// says so already), and the listing is not that one file. MLSD lists
// nothing but directories.
bool lists_a_directory(const std::string& path, const WorkListing& work, const std::vector<ListedEntry>& entries) {
  const std::size_t slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.empty() || !name_pattern_of(path).empty()) return false;
  if (work.mlsd()) return true;
  if (entries.size() != 1 || entries[0].kind == ListedEntry::Kind::dir) return true;
  return entries[0].name != last;
}

// What a synchronisation's listing line may name: one safe local name.
bool directory_name_usable(const Reporter& report, const std::string& name) {
  if (name == "." || name == "..") return false;
  if (is_safe_local_name(name)) return true;
  write_error(report, "Directory skipped: its name cannot be a local file name (%s).",
              shown_text(name).c_str());
  return false;
}

}  // namespace

bool same_minute(const std::string& a, const std::string& b) {
  return a.size() >= 13 && b.size() >= 13 && a.compare(0, 13, b, 0, 13) == 0;
}

bool local_file_passes_since(std::string_view since, const FoundFile& entry) {
  if (since.empty()) return true;
  return file_time_string(entry.last_write) >= since;
}

int count_matching_local_files(const CommandRecord& record, const std::string& pattern) {
  FindState state;
  int count = 0;
  for (bool found = find_first_file(pattern, state); found; found = find_next_file(state)) {
    if (state.name.empty() || state.name[0] == '.') continue;
    if (local_file_passes_since(record.since.view(), state.entry)) ++count;
  }
  find_close(state);
  return count;
}

int send_all_matching(FtpSession& session, const CommandRecord& record) {
  const Reporter& dest = session.report;
  std::string pattern = record.local_dir.empty() ? record.local_file.str()
                                                 : join_local(record.local_dir.str(), record.local_file.str());
  std::string directory = local_directory_part(pattern);
  write_progress(dest, "Counting the number of matching local files...");
  int n = count_matching_local_files(record, pattern);
  if (n == 0) {
    write_error(dest, "No files matching the description were found.");
    return kNoLocalMatch;
  }
  TransferQueue queue(session, record);
  int number = 0;
  FindState state;
  for (bool found = find_first_file(pattern, state); found; found = find_next_file(state)) {
    if (state.name.empty() || state.name[0] == '.') continue;
    if (!local_file_passes_since(record.since.view(), state.entry)) continue;
    TransferOrder order;
    const std::string local = join_local(directory, state.name);
    const std::string host = case_converted(record, state.name);
    if (!batch_transfer(record, dest, local, host, order)) {
      queue.add_result(kRefused);
      continue;
    }
    order.host_path = host_path_of(record, host);
    ++number;
    queue.add({format_text("Sending [%d of %d] --> %s", number, n, local.c_str()), number, n, local},
              [&record, order](FtpSession& s) { return ftp_store(s, record, order); });
  }
  find_close(state);
  return queue.finish();
}

int retrieve_all_matching(FtpSession& session, const CommandRecord& record) {
  const Reporter& dest = session.report;
  // Without a host file, every file of the directory (a "**" typed reads
  // the same).
  const std::string given = record.host_file == "**" ? std::string() : record.host_file.str();
  std::string path, directory;
  if (!record.host_dir.empty()) {
    directory = record.host_dir.str();
    path = given.empty() ? directory : directory + "/" + given;
  } else {
    path = given;
  }
  if (path.find('/') != std::string::npos && !equals_ignore_case(path, directory)) {
    directory = path;
    if (directory.size() > 1) {
      std::size_t slash = directory.rfind('/');
      directory = slash == 0 ? std::string("/") : directory.substr(0, slash);
    }
  }
  write_message(dest, "Counting the number of matching host files...");
  TransferQueue queue(session, record);
  queue.open_sessions();
  // The names are matched here too: a server may list more than was asked.
  const std::string pattern = name_pattern_of(path);
  WorkListing work;
  int listed = fetch_wildcard_listing(session, record, listing_argument(path), directory, work);
  std::vector<ListedEntry> files;
  if (listed == 0) {
    std::vector<ListedEntry> entries = work.entries(record);
    // A directory named without a "/" at its end is that directory.
    if (lists_a_directory(path, work, entries)) directory = path;
    for (ListedEntry& e : entries) {
      if (!listed_file_passes(record.since.view(), e)) continue;
      if (listed_name_wanted(e.name, pattern)) files.push_back(std::move(e));
    }
  }
  const int count = static_cast<int>(files.size());
  if (count == 0) {
    write_error(dest, "No host files matching the description were found.");
    return kNoHostMatch;
  }
  say_host_files_found(dest, count);
  if (int failed = make_local_directory(dest, record.local_dir.str())) return failed;
  int number = 0;
  for (const ListedEntry& file : files) {
    const std::string& name = file.name;
    // A NUL or a control character names no local file (nor fits a field).
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; })) {
      write_error(dest, "Host file skipped: its name cannot be a local file name (%s).", shown_text(name).c_str());
      queue.add_result(kLocalFile);
      continue;
    }
    const std::string host = join_host(directory, name);
    if (!name_fits(dest, host, "HOSTFILE")) {
      queue.add_result(kRefused);
      continue;
    }
    // Each file is named after its host file, in the local directory.
    TransferOrder order;
    order.host_path = host;
    order.local_dir = record.local_dir.str();
    order.ascii = record.ascii_mode != 0;
    order.site_command = record.site_command.str();
    apply_record_options(record, order);
    take_listed_facts(file, order);
    ++number;
    queue.add({format_text("Retrieving [%d of %d] --> %s", number, count, host.c_str()), number, count, host},
              [&record, order](FtpSession& s) { return ftp_retrieve(s, record, order); });
  }
  return queue.finish();
}

void ListingIndex::load(const std::vector<ListedEntry>& listed) {
  entries_.clear();
  for (const ListedEntry& l : listed) {
    if (entries_.count(l.name)) continue;  // the first line of a name decides
    Entry e;
    if (l.kind == ListedEntry::Kind::file) {
      e.size = l.size;
      e.time = l.local_time;
      e.modify = l.modify;
    }
    entries_.emplace(l.name, std::move(e));
  }
}

std::string ListingIndex::find(const std::string& name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? std::string() : it->second.time;
}

std::int64_t ListingIndex::size(const std::string& name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? -1 : it->second.size;
}

std::int64_t ListingIndex::modify(const std::string& name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? -1 : it->second.modify;
}

std::string find_host_listing_time(const ListingIndex& index, const std::string& name) { return index.find(name); }

bool host_copy_is_current(const ListingIndex& index, const FoundFile& entry, const std::string& name) {
  const std::int64_t exact = index.modify(name);
  if (exact >= 0) {
    // Both sides to the second: equal times need equal sizes too.
    if (entry.mtime != exact) return entry.mtime < exact;
    return index.size(name) < 0 || index.size(name) == static_cast<std::int64_t>(entry.size);
  }
  std::string host = find_host_listing_time(index, name);
  if (host.empty()) return false;
  const std::string local = file_time_string(entry.last_write);
  // Within one minute the times cannot tell: a size that differs can.
  if (same_minute(local, host)) return index.size(name) == static_cast<std::int64_t>(entry.size);
  return local <= host;
}

bool local_copy_is_current(const ListedEntry& listed, const std::string& local_path) {
  std::string local;
  struct stat st {};
  if (::stat(local_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::int64_t host_size = listed.size;
  if (listed.modify >= 0) {
    // Both sides to the second: equal times need equal sizes too.
    const auto mtime = static_cast<std::int64_t>(st.st_mtime);
    if (mtime != listed.modify) return listed.modify < mtime;
    return host_size < 0 || host_size == static_cast<std::int64_t>(st.st_size);
  }
  local = file_time_string(local_date_time(static_cast<std::int64_t>(st.st_mtime)));
  const std::string& host = listed.local_time;
  // Within one minute the times cannot tell: a size that differs can.
  if (same_minute(host, local)) return host_size == static_cast<std::int64_t>(st.st_size);
  return host <= local;
}

namespace {

// One local directory of a recursive synchronisation and its host twin.
struct TreeDir {
  std::string local;  // "" for the current directory
  std::string host;   // "" for the host's current directory
  bool on_host = true;  // false: the host's listing of the parent lacks it
  std::size_t depth = 0;  // 0 for the starting directory
  std::string relative;   // inside the tree, "" for its top
};

// The subdirectories of a local directory, sorted: real directories only
// (a link is never followed), no names beginning with ".".
std::vector<std::string> local_subdirectories(const Reporter& report, const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    struct stat st {};
    if (::lstat(join_local(dir, name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!directory_name_usable(report, name)) continue;
    names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The local tree of a recursive SYNCHRONIZEHOST, within the tree's bounds:
// each directory with its host twin and its files that match. The count of
// the files; `bounded` is 77 once the bounds left a part of it out.
int walk_local_tree(const CommandRecord& record, const Reporter& dest, const std::string& name_pattern,
                    std::vector<TreeDir>& dirs, std::vector<std::vector<FoundFile>>& files,
                    std::vector<std::set<std::string>>& stored, int& bounded) {
  int n = 0;
  std::size_t entries = 0;
  for (std::size_t i = 0; i < dirs.size() && entries <= kTreeEntryLimit; ++i) {
    files.emplace_back();
    stored.emplace_back();
    FindState state;
    const std::string pattern = dirs[i].local.empty() ? name_pattern : join_local(dirs[i].local, name_pattern);
    for (bool found = find_first_file(pattern, state); found; found = find_next_file(state)) {
      const std::string& name = state.name;
      if (name.empty() || name[0] == '.' || equals_ignore_case(name, "$$temp$$.dir")) continue;
      if (excluded(record, relative_in_tree(dirs[i].relative, name))) continue;
      stored.back().insert(case_converted(record, name));
      if (!local_file_passes_since(record.since.view(), state.entry)) continue;
      if (++entries > kTreeEntryLimit) break;
      files.back().push_back(state.entry);
    }
    find_close(state);
    n += static_cast<int>(files.back().size());
    for (const std::string& sub : local_subdirectories(dest, dirs[i].local)) {
      if (entries > kTreeEntryLimit) break;
      const std::string local = join_local(dirs[i].local, sub);
      if (excluded(record, relative_in_tree(dirs[i].relative, sub))) continue;
      if (!depth_allowed(dest, dirs[i].depth + 1, local)) {
        bounded = kLocalFile;
        continue;
      }
      if (++entries > kTreeEntryLimit) break;
      dirs.push_back({local, join_host(dirs[i].host, case_converted(record, sub)), true, dirs[i].depth + 1,
                      relative_in_tree(dirs[i].relative, sub)});
    }
  }
  if (entries > kTreeEntryLimit) {
    say_tree_too_large(dest);
    bounded = kLocalFile;
  }
  // Directories the walk did not reach are not synchronised.
  dirs.resize(files.size());
  return n;
}

// What became of one host directory of the tree before its files go.
enum class HostDirectory { ready, skipped, failed };

// The host twin of `dirs[i]`: listed into `index` (and its directory lines
// into `host_dirs`) when the host has it, else made. The first directory,
// the one given, may not exist yet: a refused listing of it (or an empty
// one) is looked into before it counts. `code` is the failure.
HostDirectory ready_host_directory(FtpSession& session, const CommandRecord& record, const std::vector<TreeDir>& dirs,
                                   std::size_t i, ListingIndex& index, std::vector<std::string>& host_dirs,
                                   std::vector<ListedEntry>& lines, int& code) {
  if (!dirs[i].on_host) {
    code = make_host_directory(session, record, dirs[i].host);
    return code ? HostDirectory::skipped : HostDirectory::ready;
  }
  WorkListing work;
  const bool given_dir = i == 0 && !dirs[i].host.empty();
  session.quiet_refusal = given_dir;
  session.refusal.clear();
  int listed = fetch_listing(session, record, dirs[i].host, work);
  session.quiet_refusal = false;
  const std::string refusal = session.refusal;
  session.refusal.clear();
  lines.clear();
  if (listed == 0) lines = work.entries(record);
  if (given_dir && (!refusal.empty() || lines.empty())) {
    if ((code = make_host_directory_path(session, record, dirs[i].host))) return HostDirectory::failed;
    // A dry run made nothing: the directory it would make is empty.
    if (record.dry_run && !refusal.empty()) {
      lines.clear();
      index.load(lines);
      return HostDirectory::ready;
    }
    if (!refusal.empty()) {
      // It was there: the refusal stands.
      listed = fetch_listing(session, record, dirs[i].host, work);
      if (listed == 0) lines = work.entries(record);
    }
  }
  if (listed != 0) {
    if (i == 0) {
      write_error(session.report, "No files matching the description were found.");
      code = kSyncHostNoMatch;
      return HostDirectory::failed;
    }
    code = listed;
    return HostDirectory::skipped;
  }
  index.load(lines);
  for (const ListedEntry& e : lines)
    if (e.kind == ListedEntry::Kind::dir) host_dirs.push_back(e.name);
  return HostDirectory::ready;
}

// Children the host lacks are made when their turn comes.
void mark_children_on_host(std::vector<TreeDir>& dirs, std::size_t i, const std::vector<std::string>& host_dirs) {
  for (std::size_t j = i + 1; j < dirs.size(); ++j) {
    const std::string& child = dirs[j].host;
    std::size_t slash = child.rfind('/');
    std::string parent = slash == std::string::npos ? std::string() : child.substr(0, slash == 0 ? 1 : slash);
    if (parent != dirs[i].host) continue;
    std::string leaf = slash == std::string::npos ? child : child.substr(slash + 1);
    dirs[j].on_host = dirs[i].on_host && std::find(host_dirs.begin(), host_dirs.end(), leaf) != host_dirs.end();
  }
}

// SYNCHRONIZEHOST with RECURSIVE(yes): every directory of the local tree,
// its host listing fetched once, missing host directories made.
int update_host_tree(FtpSession& session, const CommandRecord& record, const std::string& root,
                     const std::string& name_pattern, const std::string& host) {
  const Reporter& dest = session.report;
  write_message(dest, "Counting the number of matching local files...");
  std::vector<TreeDir> dirs = {{root, host, true, 0, std::string()}};
  std::vector<std::vector<FoundFile>> files;
  std::vector<std::set<std::string>> stored;
  int bounded = 0;
  const int n = walk_local_tree(record, dest, name_pattern, dirs, files, stored, bounded);
  if (n == 0) {
    write_error(dest, "No files matching the description were found.");
    return kSyncHostNoMatch;
  }
  if (n == 1) {
    write_message(dest, "[1] local file found.");
  } else {
    write_message(dest, "[%d] local files found", n);
  }
  write_message(dest, "Retrieving list of matching host files...");
  // Every directory is listed and made on the first session before any of
  // the files that need it moves.
  TransferQueue queue(session, record);
  queue.add_result(bounded);
  int number = 0;
  int transfers = 0;
  MirrorDeletions deletions(record, dest);
  const std::string deletion_pattern = name_pattern == "*" ? std::string() : name_pattern;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    ListingIndex index;
    std::vector<std::string> host_dirs;  // the directory lines of this listing
    std::vector<ListedEntry> listed;
    int code = 0;
    const HostDirectory ready = ready_host_directory(session, record, dirs, i, index, host_dirs, listed, code);
    if (ready == HostDirectory::failed) {
      queue.finish();  // what was found before still moves
      return code;
    }
    if (ready == HostDirectory::skipped) {
      queue.add_result(code);
      number += static_cast<int>(files[i].size());
      continue;
    }
    mark_children_on_host(dirs, i, host_dirs);
    for (const FoundFile& entry : files[i]) {
      ++number;
      std::string host_name = case_converted(record, entry.name);
      if (host_copy_is_current(index, entry, host_name)) continue;
      TransferOrder order;
      if (!batch_transfer(record, dest, join_local(dirs[i].local, entry.name), join_host(dirs[i].host, host_name), order)) {
        queue.add_result(kRefused);
        continue;
      }
      ++transfers;
      if (record.dry_run) {
        write_message(dest, "Would update [%d of %d] --> %s", number, n, order.host_path->c_str());
        continue;
      }
      queue.add({format_text("Updating [%d of %d] --> %s", number, n, order.host_path->c_str()), number, n,
                 *order.host_path},
                [&record, order](FtpSession& s) { return ftp_store(s, record, order); });
    }
    // A tree the bounds cut short is not known whole.
    if (record.mirror_delete && bounded == 0)
      queue.add_result(deletions.host_extras(session, dirs[i].host, dirs[i].relative, listed, stored[i],
                                             deletion_pattern));
  }
  const int result = queue.finish();
  if (result == 0 && transfers == 0) write_message(dest, "No host files required update.");
  deletions.report_count(false);
  return result;
}

// One host file of a synchronisation and where it goes.
struct HostFile {
  std::string host_dir;
  std::string local_dir;
  ListedEntry entry;
};

// A local directory a SYNCHRONIZELOCAL made whole: what its host twin
// lists, for MIRRORDELETE.
struct MirrorDir {
  std::string local_dir;
  std::string relative;  // inside the tree, "" for its top
  std::set<std::string> host_names;
};

// The host files of a listing that a synchronisation takes (and, with
// `subdirs`, its usable directory names). 77 when a directory had to be
// skipped for its name, as for a file.
int take_listing(const CommandRecord& record, const Reporter& report, std::vector<ListedEntry> entries,
                 const std::string& pattern, const std::string& host_dir, const std::string& local_dir,
                 std::vector<HostFile>& out, std::vector<std::string>* subdirs, MirrorDir* mirrored = nullptr) {
  int result = 0;
  if (mirrored) {
    // Every plain file the host has here keeps its local copy, whatever
    // SINCE or the pattern leave out of this run.
    for (const ListedEntry& e : entries)
      if (e.kind == ListedEntry::Kind::file) mirrored->host_names.insert(local_name_of(e.name));
  }
  const std::string relative_dir = mirrored ? mirrored->relative : std::string();
  for (ListedEntry& e : entries) {
    if (excluded(record, relative_in_tree(relative_dir, e.name))) continue;
    if (e.kind == ListedEntry::Kind::dir && subdirs) {
      if (directory_name_usable(report, e.name))
        subdirs->push_back(e.name);
      else if (e.name != "." && e.name != "..")
        result = kLocalFile;
      continue;
    }
    if (!listed_file_passes(record.since.view(), e)) continue;
    if (!listed_name_wanted(e.name, pattern)) continue;
    out.push_back({host_dir, local_dir, std::move(e)});
  }
  return result;
}

}  // namespace

int update_host_from_local(FtpSession& session, const CommandRecord& record) {
  const Reporter& dest = session.report;
  // Without a host file, the host directory itself (a "//" typed reads the
  // same).
  const std::string given = record.host_file == "//" ? std::string() : record.host_file.str();
  std::string pattern = record.local_dir.empty() ? record.local_file.str()
                                                 : join_local(record.local_dir.str(), record.local_file.str());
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
    host = given.empty() ? record.host_dir.str() : record.host_dir.str() + "/" + given;
  } else {
    host = given;
  }
  if (record.recursive) return update_host_tree(session, record, directory, name_pattern, host);

  write_message(dest, "Counting the number of matching local files...");
  int n = count_matching_local_files(record, pattern);
  WorkListing work;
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
    listed = fetch_wildcard_listing(session, record, listing_argument(listing_path), host, work);
  }
  if (n == 0 || listed != 0) {
    write_error(dest, "No files matching the description were found.");
    return kSyncHostNoMatch;
  }
  ListingIndex index;
  const std::vector<ListedEntry> host_entries = work.entries(record);
  index.load(host_entries);
  TransferQueue queue(session, record);
  int number = 0;
  int transfers = 0;
  std::set<std::string> stored;
  FindState state;
  for (bool found = find_first_file(pattern, state); found; found = find_next_file(state)) {
    const std::string& name = state.name;
    if (name.empty() || name[0] == '.' || equals_ignore_case(name, "$$temp$$.dir")) continue;
    if (excluded(record, name)) continue;
    stored.insert(case_converted(record, name));
    if (!local_file_passes_since(record.since.view(), state.entry)) continue;
    ++number;
    std::string host_name = case_converted(record, name);
    if (host_copy_is_current(index, state.entry, host_name)) continue;
    TransferOrder order;
    if (!batch_transfer(record, dest, join_local(directory, name), join_host(host, host_name), order)) {
      queue.add_result(kRefused);
      continue;
    }
    ++transfers;
    if (record.dry_run) {
      write_message(dest, "Would update [%d of %d] --> %s", number, n, order.host_path->c_str());
      continue;
    }
    queue.add({format_text("Updating [%d of %d] --> %s", number, n, order.host_path->c_str()), number, n,
               *order.host_path},
              [&record, order](FtpSession& s) { return ftp_store(s, record, order); });
  }
  find_close(state);
  MirrorDeletions deletions(record, dest);
  if (record.mirror_delete)
    queue.add_result(deletions.host_extras(session, host, std::string(), host_entries, stored,
                                           name_pattern == "*" ? std::string() : name_pattern));
  const int result = queue.finish();
  deletions.report_count(false);
  if (result == 0 && transfers == 0) write_message(dest, "No host files required update.");
  return result;
}

namespace {

// Where a SYNCHRONIZELOCAL takes its files from and puts them.
struct SyncLocalNames {
  std::string local;   // the local directory
  std::string source;  // the host path as given (a directory, or a pattern in one)
  std::string host;    // the host directory the files come from
  std::string pattern; // the names listed files must match ("" for all)
  bool directory_given = false;  // HOSTDIRECTORY alone
};

SyncLocalNames sync_local_names(const CommandRecord& record) {
  SyncLocalNames n;
  // Without names, the current directories (a "**" or "." typed reads the
  // same).
  const std::string host_given = record.host_file == "**" ? std::string() : record.host_file.str();
  const std::string local_given = record.local_file == "." ? std::string() : record.local_file.str();
  if (!record.local_dir.empty()) {
    n.local = local_given.empty() ? record.local_dir.str() : join_local(record.local_dir.str(), local_given);
  } else {
    n.local = local_given;
  }
  if (!record.host_dir.empty()) {
    n.directory_given = host_given.empty();
    n.source = n.directory_given ? record.host_dir.str() : record.host_dir.str() + "/" + host_given;
  } else {
    n.source = host_given;
  }
  const std::size_t slash = n.source.rfind('/');
  if (n.directory_given) {
    // HOSTDIRECTORY alone names the directory the files come from.
    n.host = n.source;
  } else if (slash != std::string::npos) {
    n.host = n.source.substr(0, slash + 1);
    if (n.host != "/") n.host.pop_back();
  }
  // The names are matched here too: a server may list more than was asked.
  n.pattern = name_pattern_of(n.source);
  return n;
}

// The host files a SYNCHRONIZELOCAL takes: its directory's listing and,
// with RECURSIVE, the tree below, one listing per directory, within the
// tree's bounds (a server's endless tree must not make endless local
// directories). `listing_result` is the first failure among the listings
// of the subdirectories. 0, or the code that ends the command.
int list_host_files(FtpSession& session, const CommandRecord& record, SyncLocalNames& names,
                    std::vector<HostFile>& files, int& listing_result, std::vector<MirrorDir>& mirrored) {
  const Reporter& dest = session.report;
  const bool recursive = record.recursive != 0;
  WorkListing work;
  // Recursion needs the directory lines, which a wildcard LIST leaves out.
  int listed = recursive && !names.pattern.empty()
                   ? fetch_listing(session, record, names.host, work)
                   : fetch_wildcard_listing(session, record, listing_argument(names.source), names.host, work);
  if (listed != 0) return listed;
  // A directory named without a "/" at its end is that directory, its
  // subdirectories below it.
  std::vector<ListedEntry> top = work.entries(record);
  const bool named_directory = !names.directory_given && lists_a_directory(names.source, work, top);
  if (named_directory) names.host = names.source;
  std::vector<std::string> subdirs;
  // A source that names one file is no directory to mirror: nothing local
  // is deleted for it.
  const std::size_t slash = names.source.rfind('/');
  const bool one_file = !names.directory_given && !named_directory && names.pattern.empty() &&
                        !names.source.empty() && slash != names.source.size() - 1;
  mirrored.push_back({names.local, std::string(), {}});
  keep_first_failure(listing_result, take_listing(record, dest, std::move(top), names.pattern, names.host,
                                                  names.local, files, recursive ? &subdirs : nullptr,
                                                  &mirrored.back()));
  struct Pending {
    std::string host_dir;
    std::string local_dir;
    std::size_t depth;
    std::string relative;
  };
  std::vector<Pending> pending;
  std::size_t entries = files.size();
  bool too_large = false;
  auto descend = [&](const std::string& host_dir, const std::string& local_dir, const std::vector<std::string>& subs,
                     std::size_t depth, const std::string& relative) {
    for (const std::string& sub : subs) {
      if (!depth_allowed(dest, depth, join_host(host_dir, sub))) {
        keep_first_failure(listing_result, kLocalFile);
        continue;
      }
      if (++entries > kTreeEntryLimit) {
        too_large = true;
        return;
      }
      pending.push_back({join_host(host_dir, sub), join_local(local_dir, sub), depth, relative_in_tree(relative, sub)});
    }
  };
  if (recursive && entries > kTreeEntryLimit) {
    files.resize(kTreeEntryLimit);
    too_large = true;
  } else {
    descend(names.host, names.local, subdirs, 1, std::string());
  }
  for (std::size_t i = 0; i < pending.size() && !too_large; ++i) {
    const Pending here = pending[i];
    // Every host directory has its local twin, empty or not.
    if (int failed = make_local_directory(dest, here.local_dir, record.dry_run != 0)) {
      keep_first_failure(listing_result, failed);
      continue;
    }
    WorkListing sub_work;
    int sub_listed = fetch_listing(session, record, here.host_dir, sub_work);
    if (sub_listed != 0) {
      keep_first_failure(listing_result, sub_listed);
      continue;
    }
    std::vector<std::string> deeper;
    const std::size_t before = files.size();
    MirrorDir twin{here.local_dir, here.relative, {}};
    keep_first_failure(listing_result, take_listing(record, dest, sub_work.entries(record), names.pattern,
                                                    here.host_dir, here.local_dir, files, &deeper, &twin));
    entries += files.size() - before;
    if (entries > kTreeEntryLimit) {
      files.resize(files.size() - std::min(files.size() - before, entries - kTreeEntryLimit));
      too_large = true;
      break;
    }
    mirrored.push_back(std::move(twin));
    descend(here.host_dir, here.local_dir, deeper, here.depth + 1, here.relative);
  }
  if (too_large) {
    say_tree_too_large(dest);
    keep_first_failure(listing_result, kLocalFile);
    // A tree cut short is not known whole: nothing is deleted for it.
    mirrored.clear();
  }
  if (one_file) mirrored.clear();
  if (listing_result != 0 && files.empty()) return listing_result;
  return 0;
}

// Each listed file whose local copy is older (or missing) is retrieved;
// `result` keeps the first failure.
void retrieve_outdated(FtpSession& session, const CommandRecord& record, std::vector<HostFile>& files, int& result) {
  const Reporter& dest = session.report;
  const int n = static_cast<int>(files.size());
  TransferQueue queue(session, record);
  queue.add_result(result);
  int number = 0;
  int transfers = 0;
  for (HostFile& f : files) {
    ++number;
    const std::string& bare = f.entry.name;
    std::size_t first = bare.find_first_not_of('.');
    std::string local_name = first == std::string::npos ? std::string() : bare.substr(first);
    if (!is_safe_local_name(local_name)) {
      write_error(dest, "Host file skipped: its name cannot be a local file name (%s).", shown_text(bare).c_str());
      queue.add_result(kLocalFile);
      continue;
    }
    std::string local_path = derived_local_path(f.local_dir, local_name);
    if (local_copy_is_current(f.entry, local_path)) continue;
    TransferOrder order;
    if (!batch_transfer(record, dest, local_path, join_host(f.host_dir, bare), order, true)) {
      queue.add_result(kRefused);
      continue;
    }
    take_listed_facts(f.entry, order);
    ++transfers;
    if (record.dry_run) {
      write_message(dest, "Would update [%d of %d] --> %s", number, n, local_path.c_str());
      continue;
    }
    queue.add({format_text("Updating [%d of %d] --> %s", number, n, local_path.c_str()), number, n, local_path},
              [&record, order](FtpSession& s) { return ftp_retrieve(s, record, order); });
  }
  result = queue.finish();
  if (result == 0 && transfers == 0) write_message(dest, "No local files required update.");
}

}  // namespace

int update_local_from_host(FtpSession& session, const CommandRecord& record) {
  const Reporter& dest = session.report;
  SyncLocalNames names = sync_local_names(record);
  write_message(dest, "Retrieving list of matching host files...");
  std::vector<HostFile> files;
  std::vector<MirrorDir> mirrored;
  int listing_result = 0;
  if (int failed = list_host_files(session, record, names, files, listing_result, mirrored)) return failed;
  const int n = static_cast<int>(files.size());
  if (n == 0) {
    write_error(dest, "No files matching the description were found.");
    return kSyncLocalNoMatch;
  }
  say_host_files_found(dest, n);
  int result = listing_result;
  if (int failed = make_local_directory(dest, names.local, record.dry_run != 0)) return failed;
  retrieve_outdated(session, record, files, result);
  if (record.mirror_delete) {
    MirrorDeletions deletions(record, dest);
    for (const MirrorDir& dir : mirrored)
      keep_first_failure(result, deletions.local_extras(dir.local_dir, dir.relative, dir.host_names, names.pattern));
    deletions.report_count(true);
  }
  return result;
}

}  // namespace brimlet
