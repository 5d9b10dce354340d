#pragma once
// One transfer of one file between the host and here: what a queue of
// transfers holds. Everything that differs from one transfer to the next is
// here, never in the command record (which says what the user gave) or in a
// global; what the whole session shares (the destination of messages,
// passive mode, TLS) stays with the record and the session.

#include <optional>
#include <string>

namespace brimlet {

struct TransferSpec {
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
  // Later options (resume from an offset, keeping the host file's time)
  // belong here too.
};

}  // namespace brimlet
