#pragma once
// The local mail file: separators, chosen header lines, and appending a
// whole message or nothing. Every line written ends CR LF.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/command_record.h"
#include "platform/signal_cleanup.h"
#include "platform/unique_fd.h"

namespace brimlet {

// The mail file (or standard output for "con"), opened for appending for
// one message: begin() after open(), then keep() or undo(); either closes
// it. undo() cuts the message off again, so a failed message never leaves
// a part of itself in the file; but only while the file ends where this
// message's writes left it: bytes another writer appended meanwhile (one
// that ignores the lock) are never cut off with it.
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
  // The file the name must lead to (the locked one): open() gives ESTALE
  // for any other.
  void expect_file(dev_t device, ino_t inode) {
    expect_ = true;
    expect_device_ = device;
    expect_inode_ = inode;
  }
  [[nodiscard]] bool is_open() const { return open_; }
  [[nodiscard]] bool is_console() const { return console_; }
  [[nodiscard]] int fd() const;
  void begin();
  // False once any write of the message failed; later writes are not tried.
  bool write(std::string_view data);
  bool write_line(std::string_view line);  // the line and CR LF
  [[nodiscard]] bool ok() const { return ok_; }
  // Keeps the message; with `durable`, only once it is on the disk. On a
  // failure the message is undone. A message kept without `durable` is
  // made durable by the next sync_kept().
  bool keep(bool durable);
  // Puts every message kept so far on the disk (the files, and the names
  // of files this sink created). 0 or errno.
  int sync_kept();
  void undo();
  // The last undo() left the message's part in the file: another writer
  // had appended after it. Cleared by the call.
  bool take_undo_refused() { return std::exchange(undo_refused_, false); }

 private:
  void close_file();
  void arm();

  struct Unsynced {
    dev_t device;
    ino_t inode;
    UniqueFd file;
    UniqueFd dir;  // set when the file was created: its name needs a sync too
  };

  UniqueFd fd_;
  UniqueFd dir_;       // holds the file's name
  std::string name_;
  CleanupStep on_interrupt_;
  off_t start_ = 0;
  off_t end_ = 0;  // where this message's writes left the file's end
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::vector<Unsynced> unsynced_;
  bool console_ = false;
  bool regular_ = false;
  bool created_ = false;  // by us, and nothing kept in it yet
  bool open_ = false;
  bool in_message_ = false;
  bool ok_ = true;
  bool undo_refused_ = false;
  bool expect_ = false;
  dev_t expect_device_ = 0;
  ino_t expect_inode_ = 0;
};

// Writes the separator chosen by `separator` for message `number` of
// `count` (the banner, a character, or the text itself; the standard mbox
// form is MboxWriter's).
bool write_separator(const CommandRecord& record, MailSink& sink, int number, int count);

// The lines HEADERS(y) keeps of a header block, picked as the text
// arrives: To with its continuation lines, From, Date, Subject,
// Message-ID, Reply-To, Content-Type and Priority, each ended CR LF. A line
// is judged as a whole (up to kLineLimit bytes of it are held).
class HeaderSelector {
 public:
  static constexpr std::size_t kLineLimit = 64 * 1024;
  void feed(std::string_view chunk, std::string& out);
  // The last line (when it had no line end), then "Bytes: N".
  void finish(std::int64_t bytes, std::string& out);

 private:
  void end_line(std::string& out);

  std::string line_;
  bool within_to_ = false;
};

// A message's text for a CR LF mail file: a line that ends with a bare LF
// (as some servers send them) gets its CR, so the file has one form of line
// end. Everything else passes unchanged.
class CrlfLines {
 public:
  void feed(std::string_view chunk, std::string& out);

 private:
  bool after_cr_ = false;
};

}  // namespace brimlet
