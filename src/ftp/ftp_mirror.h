#pragma once
// What the synchronisations add to mirror a tree: EXCLUDE patterns, the
// removal of what the source no longer has (MIRRORDELETE), and DRYRUN's
// account of what would be done.

#include <set>
#include <string>
#include <vector>

#include "core/command_record.h"
#include "ftp/ftp_session.h"
#include "ftp/listing.h"

namespace brimlet {

// True when `relative` (a path inside the synchronised tree, "/" between
// its parts) matches one of the record's EXCLUDE patterns (fnmatch; "*"
// matches "/" too, so "*.tmp" excludes at every depth).
bool excluded(const CommandRecord& record, const std::string& relative);
// `directory` "/" `name`, or `name` alone for the tree's top.
std::string relative_in_tree(const std::string& directory, const std::string& name);

// The local name a synchronisation makes of a host name: without its
// leading "." characters.
std::string local_name_of(const std::string& host_name);

// The deletions of one synchronisation: each file removed (or, with
// DRYRUN, named) and counted.
class MirrorDeletions {
 public:
  MirrorDeletions(const CommandRecord& record, const Reporter& report) : record_(record), report_(report) {}

  // SYNCHRONIZELOCAL: the regular files of `local_dir` (its entries only,
  // never below or outside it) that this synchronisation would have made
  // and the host no longer lists (`host_names` are the local names of
  // every plain file of the host directory's listing). 0 or 77.
  int local_extras(const std::string& local_dir, const std::string& relative_dir, const std::set<std::string>& host_names,
                   const std::string& pattern);
  // SYNCHRONIZEHOST: the plain files of the host directory's listing that
  // the program would have stored from a local name and no local file is
  // now stored as (`stored_names`: the host names of every local file). 0
  // or 82.
  int host_extras(FtpSession& session, const std::string& host_dir, const std::string& relative_dir,
                  const std::vector<ListedEntry>& listed, const std::set<std::string>& stored_names,
                  const std::string& pattern);
  // "[n] local files deleted." (or host), with MIRRORDELETE.
  void report_count(bool local) const;

 private:
  const CommandRecord& record_;
  const Reporter& report_;
  int count_ = 0;
};

}  // namespace brimlet
