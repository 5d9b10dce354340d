#pragma once
// Operations over many files on one connection: every local file of a
// description (SENDALL), every host file of a listing (RETRIEVEALL), and
// the two directory synchronisations. Each returns 0, its own code (90,
// 91, 94, 95) or the first failure among its files.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/command_record.h"
#include "ftp/ftp_session.h"
#include "ftp/listing.h"
#include "platform/find_file.h"

namespace brimlet {

bool local_file_passes_since(std::string_view since, const FoundFile& entry);
int count_matching_local_files(const CommandRecord& record, const std::string& pattern);

int send_all_matching(FtpSession& session, const CommandRecord& record);      // 0, 90, or a store's code
int retrieve_all_matching(FtpSession& session, const CommandRecord& record);  // 0, 91, or a retrieval's code
int update_host_from_local(FtpSession& session, const CommandRecord& record); // 0, 94, or a store's code
int update_local_from_host(FtpSession& session, const CommandRecord& record); // 0, 95, the listing's or a retrieval's code


// A host listing read once: each name's time and size, by the first line
// that carries the name (empty time when that line is not a plain file).
class ListingIndex {
 public:
  void load(const std::vector<ListedEntry>& entries);
  // The host time string for `name` (letter case counts), or empty.
  [[nodiscard]] std::string find(const std::string& name) const;
  // Its size in the listing, or -1.
  [[nodiscard]] std::int64_t size(const std::string& name) const;
  // Its exact time (UTC seconds, from MLSD), or -1.
  [[nodiscard]] std::int64_t modify(const std::string& name) const;

 private:
  struct Entry {
    std::string time;
    std::int64_t size = -1;
    std::int64_t modify = -1;
  };
  std::unordered_map<std::string, Entry> entries_;
};

// Two time strings in the same minute: a listing gives no seconds, so only
// the size can tell such copies apart.
bool same_minute(const std::string& a, const std::string& b);

std::string find_host_listing_time(const ListingIndex& index, const std::string& name);
bool host_copy_is_current(const ListingIndex& index, const FoundFile& entry, const std::string& name);
// `local_path` is the file the retrieval of the listed host file would
// write. Exact times (MLSD) are compared to the second; LIST's minute with
// the same-minute rule.
bool local_copy_is_current(const ListedEntry& listed, const std::string& local_path);

}  // namespace brimlet
