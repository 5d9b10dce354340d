#pragma once
// Keys from standard input, one at a time and without the system's echo.
// While a ConsoleKeys lives and standard input is a terminal, the terminal
// is in non-canonical mode without echo; it is restored when the object goes
// away, and also when the process is ended by a signal meanwhile.

#include "platform/signal_cleanup.h"

namespace brimlet {

enum class KeyKind { text, enter, backspace, escape, end_of_input, other };

struct Key {
  KeyKind kind = KeyKind::other;
  unsigned char byte = 0;  // for text
};

class ConsoleKeys {
 public:
  ConsoleKeys();
  ~ConsoleKeys();
  ConsoleKeys(const ConsoleKeys&) = delete;
  ConsoleKeys& operator=(const ConsoleKeys&) = delete;

  // The next key. Enter is CR or LF, Backspace 8 or 127, Escape a lone 27;
  // an escape sequence (cursor and function keys) is read whole and comes
  // back as `other`. End of input or a read error gives end_of_input.
  Key next();

 private:
  bool raw_ = false;
  CleanupStep restore_on_interrupt_;
};

}  // namespace brimlet
