#pragma once
// What an interrupted run undoes. SIGINT, SIGTERM and SIGHUP remove the
// temporary files, cut a half-written message off the mail file and put the
// terminal back, then end the process by the same signal, so the shell
// reports 128 + its number and a script's loop stops as for any program
// ended by Ctrl-C. SIGQUIT only puts the terminal back (its core dump shows
// the rest as it was). A signal the process was started to ignore stays
// ignored.
//
// The steps live in a fixed table, filled before the resource they undo can
// be left behind and emptied before it goes (a file descriptor is never
// closed while its step can still run); the handler makes only
// async-signal-safe calls.

#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include <utility>

namespace brimlet {

class CleanupStep {
 public:
  CleanupStep() = default;
  // Removes `name` (one path component) from the directory open on `dir_fd`.
  static CleanupStep unlink_at(int dir_fd, const char* name);
  // Cuts the file open on `fd` back to `length` bytes, but only while its
  // end is where this run's writes left it (see note_end): bytes another
  // writer appended are never cut off.
  static CleanupStep truncate(int fd, off_t length);
  // Where this run's writes leave the file's end: `end` once the writes so
  // far are done, `pending` once the one under way is. Set before each
  // write, so an interrupt in the middle of it still finds the end ours.
  void note_end(off_t end, off_t pending);
  // Puts the terminal open on `fd` back into `mode`.
  static CleanupStep terminal(int fd, const struct termios& mode);

  CleanupStep(CleanupStep&& o) noexcept : slot_(std::exchange(o.slot_, -1)) {}
  CleanupStep& operator=(CleanupStep&& o) noexcept {
    if (this != &o) {
      reset();
      slot_ = std::exchange(o.slot_, -1);
    }
    return *this;
  }
  CleanupStep(const CleanupStep&) = delete;
  CleanupStep& operator=(const CleanupStep&) = delete;
  ~CleanupStep() { reset(); }

  // False when the table was full or the name too long: then an interrupt
  // leaves this resource as it is.
  [[nodiscard]] bool armed() const { return slot_ >= 0; }
  // The step is no longer needed.
  void reset();

 private:
  explicit CleanupStep(int slot) : slot_(slot) {}
  int slot_ = -1;
};

// Installs the handler; the first step installs it too.
void install_interrupt_handler();

// Holds SIGINT, SIGTERM, SIGHUP and SIGQUIT back in the calling thread for
// its lifetime, for a step that must not be cut in half.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t old_{};
};

}  // namespace brimlet
