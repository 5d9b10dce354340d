#pragma once
// Where a retrieval writes. A regular target (or a new one) is written to a
// temporary file beside it and renamed over it only when the transfer
// succeeded, so a failure never destroys the user's existing file; a
// symbolic link to a regular file has that file replaced the same way and
// stays a link. "con" is standard output; an existing target that is not a
// regular file (a device, a FIFO, a link to one) is written in place.

#include <string>

#include "platform/temp_file.h"
#include "platform/unique_fd.h"

namespace brimlet {

bool is_console_name(const std::string& name);

// Retrieved data written to standard output: the entry then adds no closing
// line feed, so output piped from "con" is exactly the data.
void note_console_data();
bool console_data_written();

class RetrievalTarget {
 public:
  RetrievalTarget() = default;
  RetrievalTarget(const RetrievalTarget&) = delete;
  RetrievalTarget& operator=(const RetrievalTarget&) = delete;
  ~RetrievalTarget() { abort(); }

  // 0 on success, else errno. `path` is the local path of the target.
  int open(const std::string& path);
  [[nodiscard]] int fd() const;
  [[nodiscard]] bool is_console() const { return console_; }
  // Empties what was written so far, for another attempt; false when the
  // target cannot be rewound (the console, a pipe, a device): data that went
  // there cannot be taken back.
  bool rewind();
  // Makes the data the target's content; false (errno set) on failure.
  bool commit();
  // Drops what was written; an existing file stays as it was.
  void abort();

 private:
  int open_in_place(const std::string& path);

  std::string target_;
  TempFile temp_;
  UniqueFd in_place_;
  bool console_ = false;
  bool open_ = false;
  int mode_ = 0;
};

}  // namespace brimlet
