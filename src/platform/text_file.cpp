/*
 * Reads text line by line through a buffer that is refilled in 64 KiB blocks. Both constructors
 * finish in start(), which checks the first bytes for a byte order mark before next_raw() or
 * next() hands out lines.
 */
#include "platform/text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/link_rule.h"
#include "platform/unique_fd.h"

namespace brimlet {

namespace {
constexpr std::size_t kBlock = 64 * 1024;
}  // namespace

TextReader::TextReader(const std::string& path) {
  UniqueFd fd;
  if ((open_error_ = open_for_reading(path, fd)) != 0) return;
  file_.reset(::fdopen(fd.get(), "rb"));
  if (!file_) {
    open_error_ = errno ? errno : EIO;
    return;
  }
  // The stream owns the descriptor only once fdopen has succeeded; until then UniqueFd must close
  // it.
  fd.release();
  start();
}

bool TextReader::link_refused() const { return open_error_ == kLinkRefused; }

TextReader::TextReader(int fd) {
  // Needs a seekable descriptor; the duplicate shares its file offset, so reading here moves the
  // caller's position too.
  if (::lseek(fd, 0, SEEK_SET) != 0) return;
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  file_.reset(::fdopen(copy, "rb"));
  if (!file_) {
    ::close(copy);
    return;
  }
  start();
}

void TextReader::start() {
  if (!file_) return;
  // The first bytes decide what the file is; a short first read (a pipe)
  // is topped up so a mark split over two reads is still seen.
  while (buffer_.size() < 3 && fill()) {
  }
  if (buffer_.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    bom_ = true;
    pos_ = 3;
  } else if (buffer_.compare(0, 2, "\xFF\xFE") == 0 || buffer_.compare(0, 2, "\xFE\xFF") == 0) {
    // Only flagged: the mark stays in the buffer and nothing is converted.
    utf16_ = true;
  }
}

bool TextReader::fill() {
  if (eof_ || !file_) return false;
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  const std::size_t old = buffer_.size();
  buffer_.resize(old + kBlock);
  std::size_t n = std::fread(buffer_.data() + old, 1, kBlock, file_.get());
  buffer_.resize(old + n);
  if (n == 0) eof_ = true;
  return n > 0;
}

bool TextReader::next_raw(std::string& line) {
  line.clear();
  if (!file_) return false;
  for (;;) {
    const char* start = buffer_.data() + pos_;
    const std::size_t left = buffer_.size() - pos_;
    const void* lf = left ? std::memchr(start, '\n', left) : nullptr;
    if (lf) {
      const std::size_t n = static_cast<std::size_t>(static_cast<const char*>(lf) - start);
      line.append(start, n);
      pos_ += n + 1;
      return true;
    }
    line.append(start, left);
    pos_ = buffer_.size();
    // A line may span blocks: "ab" then "c\n" gives "abc". At the end, an unterminated last line
    // still counts, but "a\n" yields no extra empty one.
    if (!fill()) return !line.empty();
  }
}

bool TextReader::next(std::string& line) {
  if (!next_raw(line)) return false;
  // Drops one CR at most, so "a\r\r\n" gives "a\r".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace brimlet
