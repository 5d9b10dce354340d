#pragma once
// The files of one FTP command over PARALLEL(n) sessions. The command finds
// its files (listings, directories) on its first session and adds each
// file in order once what it needs is there (its directory made); with one
// session each runs as it is added, exactly as a plain loop would. With
// more, the further sessions log on (each its own logon) when the first
// file is added and take files as they come, and the first session joins
// them once every file is known.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/command_record.h"
#include "core/parallel.h"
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
  // With several sessions, the further ones log on now rather than with the
  // first file: while the first session lists, the round trips of their
  // logons pass too. For RETRIEVEALL, whose listing is there to be
  // retrieved; not where finding nothing is common (a synchronisation, a
  // wildcard DELETE): sessions would log on for nothing.
  void open_sessions();
  // Runs what waits and returns the first failure in the order added, 0
  // when every file succeeded.
  int finish();

 private:
  struct Waiting {
    File file;
    Unit unit;
  };
  void start_stream();

  FtpSession& first_;
  const int sessions_;
  std::vector<int> results_;
  std::vector<std::size_t> slots_;  // where each waiting file's result goes
  std::unique_ptr<ParallelStream<FtpSession, Waiting>> stream_;
};

}  // namespace brimlet
