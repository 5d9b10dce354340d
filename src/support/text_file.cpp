/*
 * Reads a file one character at a time through a single owned stdio handle; next() adds the CR
 * removal on top of next_raw().
 */
#include "support/text_file.h"

namespace brimlet {

TextReader::TextReader(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {}

bool TextReader::next_raw(std::string& line) {
  line.clear();
  if (!file_) return false;
  int c;
  bool any = false;
  while ((c = std::getc(file_.get())) != EOF) {
    any = true;
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
  }
  // True for a last line without a line feed.
  return any;
}

bool TextReader::next(std::string& line) {
  if (!next_raw(line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace brimlet
