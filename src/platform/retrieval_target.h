#pragma once
// Where a retrieval writes. A regular target (or a new one) is written to a
// temporary file beside it and renamed over it only when the transfer
// succeeded, so a failure or an interrupt never destroys the user's
// existing file; the replacement keeps the old file's owner, group and
// mode, and where the caller may not give it that owner, the data is copied
// into the old file instead. A symbolic link to a regular file has that file
// replaced the same way and stays a link, but only a link the
// protected-links rule follows (see link_rule.h), and never another user's
// file in a shared directory. "con" is standard output; an existing target
// that is not a regular file (a device, a FIFO, a link to one) is written in
// place, a FIFO only when someone reads it already.

#include <sys/types.h>

#include <cstdint>

#include <string>

#include "platform/temp_file.h"
#include "platform/unique_fd.h"

namespace brimlet {

// "con" in any letter case: the console, standard output.
bool is_console_name(const std::string& name);

// Why a target did not open, for messages: a FIFO that nobody reads says
// so; anything else is strerror's text.
std::string open_error_text(int err);

class RetrievalTarget {
 public:
  RetrievalTarget() = default;
  RetrievalTarget(const RetrievalTarget&) = delete;
  RetrievalTarget& operator=(const RetrievalTarget&) = delete;
  ~RetrievalTarget() { abort(); }

  // 0 on success, else errno, or kLinkRefused (link_rule.h) when the path
  // leads through a link planted by another user; nothing is created then.
  // `path` is the local path of the target.
  int open(const std::string& path);
  // The same for a transfer that may be continued: a regular target (or a
  // new one) is written through its partial file ".NAME.part" beside it,
  // which outlives a failure and an interrupt, with its record
  // ".NAME.part.info" of what it was cut from; commit() moves it over the
  // target and removes the record. A target that cannot be continued (the
  // console, a device, a name too long for the two) opens as open() does.
  int open_resumable(const std::string& path);
  [[nodiscard]] bool resumable() const { return partial_.valid(); }
  // Bytes already in the partial file.
  [[nodiscard]] std::int64_t partial_size() const;
  // The text of its record ("" when there is none, or it is unreadable).
  [[nodiscard]] std::string partial_record() const;
  // Afresh: the partial emptied and its record replaced by `record`.
  // False (errno set) when either cannot be written.
  bool start_partial(const std::string& record);
  // Continues after what the partial holds.
  bool continue_partial();

  [[nodiscard]] int fd() const;
  [[nodiscard]] bool is_console() const { return console_; }
  // Empties what was written so far, for another attempt; false when the
  // target cannot be rewound (the console, a pipe, a device): data that went
  // there cannot be taken back.
  bool rewind();
  // The modification time (seconds since the epoch) the file gets when it
  // is committed; the console and devices keep their own.
  void keep_time(std::int64_t seconds) { mtime_ = seconds; }
  // The server's tag of the content (an HTTP ETag), kept with the file
  // where its file system keeps extended attributes.
  void keep_tag(std::string tag) { tag_ = std::move(tag); }
  // Makes the data the target's content; false (errno set) on failure.
  bool commit();
  // Drops what was written; an existing file stays as it was. A partial
  // file and its record stay for the next attempt.
  void abort();

 private:
  int open_as(const std::string& path, bool resumable);
  int open_partial();
  int open_in_place();
  bool copy_into_target();
  int open_directory(const std::string& path);
  void drop_partial_record();
  [[nodiscard]] std::string record_name() const { return "." + name_ + ".part.info"; }

  UniqueFd dir_;       // holds the target's name
  std::string dir_path_;
  std::string name_;
  TempFile temp_;
  UniqueFd in_place_;
  UniqueFd partial_;  // a resumable target's ".NAME.part"
  std::string partial_name_;
  bool console_ = false;
  bool open_ = false;
  bool existed_ = false;
  bool through_link_ = false;
  uid_t owner_ = 0;
  gid_t group_ = 0;
  mode_t mode_ = 0;
  std::int64_t mtime_ = -1;
  std::string tag_;
};

// What a local regular file says of its version: its modification time
// (-1 when there is no such file) and the tag it was retrieved with ("").
struct LocalStamp {
  std::int64_t mtime = -1;
  std::string tag;
};
LocalStamp local_stamp_of(const std::string& path);

}  // namespace brimlet
