#pragma once
// DELIVER: each retrieved message piped to a fresh run of the user's
// delivery agent (procmail, maildrop, dovecot-lda ...), the way such agents
// take mail from a local mailer: the message with LF line ends on standard
// input, its envelope sender in place of "%F" on the command line.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/temp_file.h"

namespace brimlet {

// The words the command runs as, "%F" in each replaced by `sender`. Without
// shell syntax no word can become two, whatever the sender holds; through
// "/bin/sh -c" the sender goes in single quotes.
std::vector<std::string> delivery_argv(const std::string& command, const std::string& sender);

// The envelope sender of a message's header lines: the address of its
// Return-Path, else of its From; "" when neither holds a plain address (it
// comes from a hostile server: anything else is dropped, not passed on).
std::string envelope_sender(std::string_view header_lines);

// How one delivery ended.
struct DeliveryResult {
  enum class Status { delivered, deferred, failed };
  Status status = Status::failed;
  std::string why;  // for a failure: "exited with status 1", "timed out" ...
};

// One message on its way to the agent: spooled to a private work file as it
// arrives (the server is never kept waiting on the agent), then handed over.
class DeliveryMessage {
 public:
  // 0, or errno when the work file cannot be made.
  int begin();
  // Bytes of the message as received (CR LF lines); false once the work
  // file could not be written.
  bool write(std::string_view text);
  // Runs `command` on the message within `time_ms`: delivered on exit 0,
  // deferred on 75 (EX_TEMPFAIL), else failed.
  DeliveryResult deliver(const std::string& command, int time_ms);
  void abort() { file_.remove(); }

 private:
  TempFile file_;
  std::string header_;  // the header lines, up to a bound, for the sender
  std::string out_;
  bool header_done_ = false;
  bool cr_ = false;
  bool ok_ = true;
};

}  // namespace brimlet
