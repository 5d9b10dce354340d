#include "platform/console_keys.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace brimlet {

namespace {

// The mode to go back to, shared by nested objects.
struct termios g_saved_mode {};

// Waits up to `ms` for a byte; false when none came.
bool byte_within(int ms, unsigned char& byte) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  ssize_t n;
  do {
    n = ::read(STDIN_FILENO, &byte, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

// A LF right after a CR is the same Enter, also across prompts.
bool g_after_cr = false;

// How long the rest of an escape sequence may take to arrive.
constexpr int kSequenceGapMs = 50;

// Nested objects share the outer one's mode: a prompt can switch the mode
// before it shows its text, so no key typed after the text is echoed.
int g_depth = 0;

}  // namespace

ConsoleKeys::ConsoleKeys() {
  if (g_depth++ > 0 || !::isatty(STDIN_FILENO)) return;
  struct termios mode {};
  if (::tcgetattr(STDIN_FILENO, &mode) != 0) return;
  g_saved_mode = mode;
  // Armed first: a signal right after the switch still finds the step.
  restore_on_interrupt_ = CleanupStep::terminal(STDIN_FILENO, g_saved_mode);
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  // TCSANOW: keys typed ahead stay readable.
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0)
    raw_ = true;
  else
    restore_on_interrupt_.reset();
}

ConsoleKeys::~ConsoleKeys() {
  --g_depth;
  if (!raw_) return;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
  restore_on_interrupt_.reset();
}

Key ConsoleKeys::next() {
  unsigned char b = 0;
  ssize_t n;
  for (;;) {
    do {
      n = ::read(STDIN_FILENO, &b, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return {KeyKind::end_of_input, 0};
    bool skip = g_after_cr && b == '\n';
    g_after_cr = b == '\r';
    if (!skip) break;
  }
  if (b == '\r' || b == '\n') return {KeyKind::enter, b};
  if (b == 8 || b == 127) return {KeyKind::backspace, b};
  if (b == 27) {
    unsigned char c = 0;
    if (!byte_within(kSequenceGapMs, c)) return {KeyKind::escape, b};
    if (c == '[') {
      // CSI: parameters up to a final byte from "@" to "~".
      while (byte_within(kSequenceGapMs, c))
        if (c >= 0x40 && c <= 0x7e) break;
    } else if (c == 'O') {
      byte_within(kSequenceGapMs, c);
    }
    return {KeyKind::other, 0};
  }
  if (b >= 32 && b != 127) return {KeyKind::text, b};
  return {KeyKind::other, b};
}

}  // namespace brimlet
