#pragma once
// Reading text files line by line, whole lines of any length, with the line
// feed and a CR directly before it removed, so files written on either
// platform read the same. A UTF-8 byte-order mark at the start is not part
// of the first line (editors on other systems write one).

#include <cstdio>
#include <memory>
#include <string>

namespace brimlet {

class TextReader {
 public:
  // Opens `path` as every read of the program does (open_for_reading): a
  // link another user planted is not followed.
  explicit TextReader(const std::string& path);
  // Reads the open file `fd` from its start; `fd` stays the caller's.
  explicit TextReader(int fd);
  [[nodiscard]] bool is_open() const { return file_ != nullptr; }
  // Why the file did not open: an errno, or kLinkRefused (link_rule.h).
  [[nodiscard]] int open_error() const { return open_error_; }
  [[nodiscard]] bool link_refused() const;
  // Next line without its line end; false at the end of the file.
  bool next(std::string& line);
  // Next line exactly as stored (line feed removed, CR kept); false at end.
  bool next_raw(std::string& line);

  // The file begins with a UTF-8 byte-order mark (skipped by the reader).
  [[nodiscard]] bool had_byte_order_mark() const { return bom_; }
  // The file begins with a UTF-16 byte-order mark: its lines would read as
  // text with NULs in it. The reader still reads it as bytes; callers that
  // read what a user wrote refuse it.
  [[nodiscard]] bool not_text() const { return utf16_; }

 private:
  void start();
  bool fill();

  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool bom_ = false;
  bool utf16_ = false;
  int open_error_ = 0;
};

}  // namespace brimlet
