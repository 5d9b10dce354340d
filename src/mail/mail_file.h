#pragma once
// The local mail file: separators, "From " escaping, chosen header lines,
// and appending a whole message or nothing. Every line written ends CR LF.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "front/command_record.h"
#include "platform/signal_cleanup.h"
#include "platform/unique_fd.h"

namespace brimlet {

// The mail file (or standard output for "con"), opened for appending for
// one message: begin() after open(), then keep() or undo(); either closes
// it. undo() cuts the message off again, so a failed message never leaves
// a part of itself in the file.
class MailSink {
 public:
  MailSink() = default;
  MailSink(const MailSink&) = delete;
  MailSink& operator=(const MailSink&) = delete;
  ~MailSink();

  // 0, or errno when the file cannot be opened for appending, or
  // kLinkRefused (link_rule.h) when the path leads through a link planted
  // by another user. An interrupt while a message goes in undoes it.
  int open(const std::string& path);
  [[nodiscard]] bool is_open() const { return open_; }
  [[nodiscard]] bool is_console() const { return console_; }
  [[nodiscard]] int fd() const;
  void begin();
  // False once any write of the message failed; later writes are not tried.
  bool write(std::string_view data);
  bool write_line(std::string_view line);  // the line and CR LF
  [[nodiscard]] bool ok() const { return ok_; }
  // Keeps the message; with `durable`, only once it is on the disk. On a
  // failure the message is undone.
  bool keep(bool durable);
  void undo();

 private:
  void close_file();
  void arm();

  UniqueFd fd_;
  UniqueFd dir_;       // holds the file's name
  std::string name_;
  CleanupStep on_interrupt_;
  off_t start_ = 0;
  bool console_ = false;
  bool regular_ = false;
  bool created_ = false;  // by us, and nothing kept in it yet
  bool open_ = false;
  bool in_message_ = false;
  bool ok_ = true;
};

// Writes the separator chosen by `separator` for message `number` of
// `count`. For "unix" it also escapes the work file's "From " lines.
bool write_separator(const CommandRecord& record, MailSink& sink, const std::string& work_file,
                     int number, int count);

// 1 when the header block of the file holds `name` followed by ":"; the
// value (leading blanks skipped) is copied literally, at most size-1 chars.
int find_header_value(const std::string& file_name, std::string_view name, std::string& value,
                      std::size_t size);

// Rewrites the file with ">" before every line that begins "From ".
// 1 on success (also when nothing needed escaping), 0 on failure.
int escape_from_lines(const std::string& file_name);

// Writes the kept header lines of the work file and "Bytes: %d". 0 or 201.
int select_headers(const CommandRecord& record, const std::string& work_file, MailSink& sink);

// Appends the whole source file; 1 on success, 0 on failure.
int append_file(const std::string& source, MailSink& sink);

}  // namespace brimlet
