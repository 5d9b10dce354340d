#pragma once
// One transfer of one file between the host and here: what a queue of
// transfers holds. Everything that differs from one transfer to the next is
// here, never in the command record (which says what the user gave) or in a
// global; what the whole session shares (the destination of messages,
// passive mode, TLS) stays with the record and the session.

#include <cstdint>
#include <optional>
#include <string>

namespace brimlet {

struct TransferOrder {
  enum class Kind { file, listing };

  // The host file. None: named after the local file, inside `host_dir`
  // (a store with HOSTFILE "*").
  std::optional<std::string> host_path;
  // The local file. None: named after the host file, inside `local_dir`
  // (a retrieval with LOCALFILE "*"); such a name is always a file.
  std::optional<std::string> local_path;
  std::string host_dir;   // where a host name made from the local one goes
  std::string local_dir;  // where a local name made from the host one goes
  Kind kind = Kind::file;
  bool ascii = false;          // TYPE A: line ends converted both ways
  std::string site_command;    // SITE sent for the host file once it is moved ("" for none)
  // The copy gets the other side's modification time: a retrieved file the
  // host file's, a stored host file the local file's.
  bool keep_time = false;
  // A cut transfer is continued where it stopped (a retrieval from its
  // partial file beside the target).
  bool resume = false;
  // What a listing already said of the host file: its exact time (UTC
  // seconds) and size, and, from a LIST line, the minute it shows, for
  // when the server offers nothing better. -1: not known.
  std::int64_t host_modify = -1;
  std::int64_t host_size = -1;
  std::int64_t listed_modify = -1;
};

}  // namespace brimlet
