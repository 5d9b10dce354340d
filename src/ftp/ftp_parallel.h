#pragma once
// The files of one FTP command over PARALLEL(n) sessions. The command finds
// its files (listings, directories) on its first session, then adds each
// file in order; with one session each runs as it is added, exactly as a
// plain loop would, and with more they run from one queue once all are
// known, each further session opened (its own logon) for the run.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/command_record.h"
#include "ftp/ftp_session.h"

namespace brimlet {

// A further session of a run: `logon` as the first session's logon had it
// (its directory included), then TYPE for `type` unless it is negative (no
// TYPE yet). Its own logon says nothing (the first one's said it all): its
// messages go nowhere until the caller gives it a reporter. Null when it
// could not log on.
std::unique_ptr<FtpSession> open_sibling(const CommandRecord& logon, int type);

// TYPE for the record's transfer type unless the session has it already.
// 0 or 73.
int ensure_type(FtpSession& session, const CommandRecord& record);

class TransferQueue {
 public:
  // One file: the line that says it starts (empty: none), and what names it
  // ("[number of count] --> shown") when several sessions run.
  struct File {
    std::string start;
    int number = 0;
    int count = 0;
    std::string shown;
  };
  using Unit = std::function<int(FtpSession&)>;

  TransferQueue(FtpSession& first, const CommandRecord& record);
  TransferQueue(const TransferQueue&) = delete;
  TransferQueue& operator=(const TransferQueue&) = delete;

  // Adds a file; with one session it runs now.
  void add(File file, Unit unit);
  // A result known already (a file refused before it moves), in its place.
  void add_result(int code);
  // Runs what waits and returns the first failure in the order added, 0
  // when every file succeeded.
  int finish();

 private:
  FtpSession& first_;
  const int sessions_;
  std::vector<int> results_;
  std::vector<std::pair<std::size_t, std::pair<File, Unit>>> waiting_;
};

}  // namespace brimlet
