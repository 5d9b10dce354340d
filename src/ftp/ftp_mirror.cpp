/*
 * Finds the files one side of a synchronised tree has beyond the other and deletes them, or with
 * dry_run just names them. On both sides a candidate must be a plain file with a name the
 * synchronisation could have made, be missing from the other side's names and match no exclude
 * pattern. A failed deletion does not stop the rest: the first failure's code is returned at the
 * end. The count adds up over the calls on one MirrorDeletions object until report_count tells it.
 */
#include "ftp/ftp_mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/target_names.h"
#include "ftp/ftp_client.h"
#include "platform/exit_code.h"
#include "platform/unique_fd.h"
#include "support/messages.h"
#include "support/text_utils.h"

namespace brimlet {

bool excluded(const CommandRecord& record, const std::string& relative) {
  if (record.exclude.empty()) return false;
  const std::string all = record.exclude.str();
  std::size_t pos = 0;
  // Patterns are separated by newlines. In "*.tmp\n\nbak*" pos goes 0, 6, 7 and then 12, past the
  // size of 11, which ends the loop; the empty pattern between is skipped.
  while (pos <= all.size()) {
    std::size_t end = all.find('\n', pos);
    if (end == std::string::npos) end = all.size();
    const std::string pattern = all.substr(pos, end - pos);
    if (!pattern.empty() && ::fnmatch(pattern.c_str(), relative.c_str(), 0) == 0) return true;
    pos = end + 1;
  }
  return false;
}

std::string relative_in_tree(const std::string& directory, const std::string& name) {
  // A leading "/" at the top of the tree would keep a pattern such as "a.txt" from matching there.
  return directory.empty() ? name : directory + "/" + name;
}

std::string local_name_of(const std::string& host_name) {
  const std::size_t first = host_name.find_first_not_of('.');
  // "..profile" becomes "profile". A name of dots alone becomes empty, so "." and ".." do not come
  // out as local names.
  return first == std::string::npos ? std::string() : host_name.substr(first);
}

namespace {

// A name the synchronisation may have made: one safe component, not
// hidden (it strips leading dots), not its own work file, within its
// pattern.
bool could_have_made(const std::string& name, const std::string& pattern) {
  // The test for a leading dot also drops the "." and ".." that readdir returns.
  if (name.empty() || name[0] == '.' || equals_ignore_case(name, "$$temp$$.dir")) return false;
  if (!is_safe_local_name(name)) return false;
  return pattern.empty() || ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

}  // namespace

int MirrorDeletions::local_extras(const std::string& local_dir, const std::string& relative_dir,
                                  const std::set<std::string>& host_names, const std::string& pattern) {
  const std::string shown_dir = local_dir.empty() ? std::string(".") : local_dir;
  // The checks and deletions below go through this descriptor, so they stay in one directory even
  // if its path is replaced meanwhile. O_NOFOLLOW refuses a directory path whose last part is a
  // link.
  UniqueFd dir(::open(shown_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  // A directory that cannot be opened has nothing to remove and is no failure.
  if (!dir.valid()) return 0;
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so it gets a duplicate and dir stays open for the
  // loop below.
  if (DIR* d = ::fdopendir(::dup(dir.get()))) {
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  // The names are read in full before the first deletion, which could otherwise disturb the
  // reading; sorting makes the messages come in a steady order.
  std::sort(names.begin(), names.end());
  int result = 0;
  for (const std::string& name : names) {
    if (!could_have_made(name, pattern) || host_names.count(name)) continue;
    if (excluded(record_, relative_in_tree(relative_dir, name))) continue;
    // Regular files only, judged without following a link.
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string path = local_dir.empty() ? name : local_dir + "/" + name;
    if (record_.dry_run) {
      write_message(report_, "Would delete local file %s.", path.c_str());
    } else if (::unlinkat(dir.get(), name.c_str(), 0) == 0) {
      write_message(report_, "Deleted local file %s.", path.c_str());
    } else {
      write_error(report_, "Error deleting local file (%s).", path.c_str());
      // Keeps the first failure and goes on; the continue after it leaves the file out of the
      // count.
      if (result == 0) result = kLocalFile;
      continue;
    }
    ++count_;
  }
  return result;
}

int MirrorDeletions::host_extras(FtpSession& session, const std::string& host_dir, const std::string& relative_dir,
                                 const std::vector<ListedEntry>& listed, const std::set<std::string>& stored_names,
                                 const std::string& pattern) {
  int result = 0;
  std::set<std::string> seen;
  for (const ListedEntry& e : listed) {
    // A name listed twice is handled once, so no second DELE goes out for a file already gone.
    if (e.kind != ListedEntry::Kind::file || e.listed_with_path || !seen.insert(e.name).second) continue;
    if (!could_have_made(e.name, pattern) || stored_names.count(e.name)) continue;
    // CASE makes every stored name upper or lower case: another name was
    // never stored by this synchronisation.
    std::string cased = e.name;
    if (record_.name_case == 1) to_upper_ascii(cased);
    if (record_.name_case == 2) to_lower_ascii(cased);
    // With name_case 1, "Readme" turns into "README", differs and is left alone, while "README"
    // itself may be deleted.
    if (cased != e.name) continue;
    if (excluded(record_, relative_in_tree(relative_dir, e.name))) continue;
    // Adds a slash where one is needed: "pub" gives "pub/a", "/" gives "/a", and an empty
    // directory gives "a".
    const std::string path = host_dir.empty() ? e.name : (host_dir.back() == '/' ? host_dir : host_dir + "/") + e.name;
    if (record_.dry_run) {
      write_message(report_, "Would delete host file %s.", path.c_str());
      ++count_;
      continue;
    }
    std::string reply;
    const int sent = ftp_command(session, record_, reply, "dele " + path);
    if (sent == kReplied && reply_is(reply, "250")) {
      write_message(report_, "Deleted host file %s.", path.c_str());
      ++count_;
      continue;
    }
    if (sent != kCommandRefused) write_error(report_, "Host error issuing \"DELE\" command: %s", reply.c_str());
    if (result == 0) result = kFtpDeleteRefused;
  }
  return result;
}

// Silent unless mirror_delete is set. The argument just picks the word: both kinds of deletion
// share count_, so an object used for both sides would report their sum.
void MirrorDeletions::report_count(bool local) const {
  if (!record_.mirror_delete) return;
  const char* side = local ? "local" : "host";
  if (record_.dry_run)
    write_message(report_, "[%d] %s files would be deleted.", count_, side);
  else
    write_message(report_, "[%d] %s files deleted.", count_, side);
}

}  // namespace brimlet
