#pragma once
// Reading text files line by line, whole lines of any length, with the line
// feed and a CR directly before it removed, so files written on either
// platform read the same.

#include <cstdio>
#include <memory>
#include <string>

namespace brimlet {

class TextReader {
 public:
  explicit TextReader(const std::string& path);
  [[nodiscard]] bool is_open() const { return file_ != nullptr; }
  // Next line without its line end; false at the end of the file.
  bool next(std::string& line);
  // Next line exactly as stored (line feed removed, CR kept); false at end.
  bool next_raw(std::string& line);

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file_;
};

}  // namespace brimlet
