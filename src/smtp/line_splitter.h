#pragma once
// Splits text that arrives in chunks of any size into lines, where CR LF,
// a bare CR and a bare LF each end one line. Mail text on the wire must end
// its lines CR LF only; treating every bare CR and LF as a line end keeps a
// lone CR or LF from ever reaching a server, where it could be read as the
// end of the message text by one side and not by the other.
//
// Lines are passed on in pieces as they arrive, never gathered, so a line of
// any length costs no memory.

#include <cstddef>
#include <string_view>

namespace brimlet {

class LineSplitter {
 public:
  // Calls on_text(piece) for the text of lines (no CR or LF in it; a line
  // may come in several pieces) and on_end() at each line end.
  template <class OnText, class OnEnd>
  void feed(std::string_view data, OnText&& on_text, OnEnd&& on_end) {
    std::size_t i = 0;
    const std::size_t n = data.size();
    if (n > 0 && after_cr_) {
      after_cr_ = false;
      if (data[0] == '\n') i = 1;  // the LF of a CR LF split between chunks
    }
    while (i < n) {
      std::size_t j = i;
      while (j < n && data[j] != '\r' && data[j] != '\n') ++j;
      if (j > i) {
        on_text(data.substr(i, j - i));
        line_open_ = true;
      }
      if (j == n) break;
      on_end();
      line_open_ = false;
      if (data[j] == '\r') {
        if (j + 1 == n) {
          after_cr_ = true;
        } else if (data[j + 1] == '\n') {
          ++j;
        }
      }
      i = j + 1;
    }
  }

  // At the end of the text: true when its last line had no line end (the
  // caller ends it). The splitter is ready for a new text.
  bool finish() {
    bool open = line_open_;
    line_open_ = false;
    after_cr_ = false;
    return open;
  }

 private:
  bool after_cr_ = false;   // the last byte seen was a CR
  bool line_open_ = false;  // text came since the last line end
};

}  // namespace brimlet
