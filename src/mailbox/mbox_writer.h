#pragma once
// The standard mbox form of a mail file (mboxrd): each message begins with
// the line "From <address> <asctime date>", its lines end LF, every line
// that matches ">*From " gets one more ">" in front, and an empty line ends
// it. Mail readers split such a file at its "From " lines and take one ">"
// off the escaped ones again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mailbox/mail_file.h"

namespace brimlet {

// The value of the first header field `name` (any letter case) in a header
// block (CR LF or LF line ends; the block ends at its first empty line),
// unfolded: continuation lines joined, line ends removed, blanks trimmed at
// both ends. Empty when there is no such field.
std::optional<std::string> header_field(std::string_view header_block, std::string_view name);

// The "From " line of a message, without its line end: the address from its
// Return-Path header (MAILER-DAEMON when that is "<>", the null sender),
// else the first address of its From header, else MAILER-DAEMON; an address
// with blanks or control characters in it would break the line and is
// passed over. The date is the Date header's instant, else `retrieved_at`,
// both in UTC (seconds since the epoch).
std::string mbox_from_line(std::string_view header_block, std::int64_t retrieved_at);

// The message text as it arrives (unstuffed, CR LF line ends, in chunks of
// any size) turned into one mbox entry. The header block is held back until
// its end, since the "From " line is made from it; a header block larger
// than `header_limit` is not held further: the "From " line is made from
// what came so far and the message goes on unchanged, so an absurd header
// neither costs unbounded memory nor loses the message.
class MboxFormatter {
 public:
  static constexpr std::size_t kHeaderLimit = 1024 * 1024;

  explicit MboxFormatter(std::int64_t retrieved_at, std::size_t header_limit = kHeaderLimit)
      : retrieved_at_(retrieved_at), header_limit_(header_limit) {}

  // Appends to `out` what of the entry can be written so far.
  void feed(std::string_view chunk, std::string& out);
  // Appends the rest of the entry: a line end when the message's last line
  // had none, and the empty line that ends the entry.
  void finish(std::string& out);

 private:
  void end_header(std::size_t header_end, bool at_limit, std::string& out);
  void convert(std::string_view data, std::string& out);
  void flush_prefix(std::string& out);

  std::int64_t retrieved_at_;
  std::size_t header_limit_;
  bool in_header_ = true;
  std::string head_;           // the header block so far, as received
  std::size_t head_scan_ = 0;  // where the unfinished header line begins
  bool at_line_start_ = true;
  std::size_t quotes_ = 0;     // ">" seen at the start of this line
  std::size_t matched_ = 0;    // characters of "From " after them
  bool cr_pending_ = false;    // a CR ended the last chunk
  bool ends_with_lf_ = true;   // what was written ends with a line end
};

// An MboxFormatter writing into a mail file opened and begun by the caller,
// who keeps or undoes the message in the sink as before: a message is in
// the file whole or not at all.
class MboxWriter {
 public:
  MboxWriter(MailSink& sink, std::int64_t retrieved_at) : sink_(sink), format_(retrieved_at) {}
  // False once a write to the sink failed.
  bool write(std::string_view chunk);
  bool finish();

 private:
  MailSink& sink_;
  MboxFormatter format_;
  std::string out_;
};

}  // namespace brimlet
