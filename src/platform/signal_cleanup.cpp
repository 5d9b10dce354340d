#include "platform/signal_cleanup.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace brimlet {

namespace {

enum Kind : int { kUnlinkAt, kTruncate, kTerminal };

// A slot is free, being filled or emptied (by a thread that holds the
// signals back meanwhile), armed, or taken by the handler.
enum State : int { kFree, kBusy, kArmed, kTaken };

struct Slot {
  std::atomic<int> state{kFree};
  std::atomic<int> kind{kUnlinkAt};
  int fd = -1;
  off_t length = 0;
  std::atomic<off_t> end{-1};      // kTruncate: the file's end our writes left, -1: unknown
  std::atomic<off_t> pending{-1};  // ... and once the write under way is done
  struct termios mode {};
  char name[NAME_MAX + 1] = {};
};

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free atomics");
static_assert(std::atomic<off_t>::is_always_lock_free, "the handler needs lock-free atomics");

// Every file a run has open at once (a target, its listing, the typed
// message, a mail file, the terminal) several times over, for each of up
// to 16 sessions at once (PARALLEL).
constexpr int kSlots = 96;
// Constant-initialised and trivially destroyed: usable from the first
// static constructor to the last static destructor.
constinit Slot g_slots[kSlots];

// How long the handler waits for a slot another thread is filling.
constexpr long kSpinLimit = 1L << 20;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
std::atomic<bool> g_installed{false};

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  return set;
}

void run_step(const Slot& slot, int null_fd) {
  switch (slot.kind.load(std::memory_order_relaxed)) {
    case kUnlinkAt:
      ::unlinkat(slot.fd, slot.name, 0);
      break;
    case kTruncate: {
      // Another thread may still be writing to it: from now on its writes
      // go to /dev/null, so nothing lands after the cut.
      int own = ::fcntl(slot.fd, F_DUPFD_CLOEXEC, 0);
      if (own >= 0 && null_fd >= 0) ::dup2(null_fd, slot.fd);
      const int fd = own >= 0 ? own : slot.fd;
      // Only while the end is ours: another writer's bytes after it stay.
      const off_t end = slot.end.load(std::memory_order_acquire);
      const off_t pending = slot.pending.load(std::memory_order_acquire);
      struct stat st {};
      const bool ours = end < 0 || (::fstat(fd, &st) == 0 && (st.st_size == end || st.st_size == pending));
      if (ours && ::ftruncate(fd, slot.length) != 0) {
        // Nothing more can be done on the way out.
      }
      break;
    }
    case kTerminal:
      ::tcsetattr(slot.fd, TCSANOW, &slot.mode);
      break;
  }
}

extern "C" void on_interrupt(int signal_number) {
  const bool files = signal_number != SIGQUIT;
  bool taken[kSlots] = {};
  for (int i = 0; i < kSlots; ++i) {
    Slot& slot = g_slots[i];
    for (long spin = 0; spin < kSpinLimit; ++spin) {
      int expected = kArmed;
      if (slot.state.compare_exchange_strong(expected, kTaken, std::memory_order_acquire)) {
        taken[i] = true;
        break;
      }
      if (expected != kBusy) break;
    }
    if (taken[i] && !files && slot.kind.load(std::memory_order_relaxed) != kTerminal) {
      taken[i] = false;
      slot.state.store(kArmed, std::memory_order_release);
    }
  }
  int null_fd = files ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  // The files first, the terminal last.
  for (int i = 0; i < kSlots; ++i)
    if (taken[i] && g_slots[i].kind.load(std::memory_order_relaxed) != kTerminal) run_step(g_slots[i], null_fd);
  for (int i = 0; i < kSlots; ++i)
    if (taken[i] && g_slots[i].kind.load(std::memory_order_relaxed) == kTerminal) run_step(g_slots[i], null_fd);
  if (null_fd >= 0) ::close(null_fd);

  // End by the signal itself, as the default action would have.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signal_number, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
}

int arm(int kind, int fd, off_t length, const struct termios* mode, const char* name) {
  std::size_t name_length = name ? std::strlen(name) : 0;
  if (name_length > NAME_MAX) return -1;
  install_interrupt_handler();
  InterruptsHeld held;
  for (int i = 0; i < kSlots; ++i) {
    Slot& slot = g_slots[i];
    int expected = kFree;
    if (!slot.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) continue;
    slot.kind.store(kind, std::memory_order_relaxed);
    slot.fd = fd;
    slot.length = length;
    slot.end.store(-1, std::memory_order_relaxed);
    slot.pending.store(-1, std::memory_order_relaxed);
    if (mode) slot.mode = *mode;
    std::memcpy(slot.name, name ? name : "", name_length + 1);
    slot.state.store(kArmed, std::memory_order_release);
    return i;
  }
  return -1;
}

}  // namespace

void install_interrupt_handler() {
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true)) return;
  struct sigaction act {};
  act.sa_handler = on_interrupt;
  // A second signal must not cut the first one's steps short.
  act.sa_mask = interrupt_set();
  for (int s : kSignals) {
    struct sigaction old {};
    ::sigaction(s, nullptr, &old);
    if (old.sa_handler != SIG_IGN) ::sigaction(s, &act, nullptr);
  }
}

CleanupStep CleanupStep::unlink_at(int dir_fd, const char* name) {
  return CleanupStep(arm(kUnlinkAt, dir_fd, 0, nullptr, name));
}

CleanupStep CleanupStep::truncate(int fd, off_t length) {
  return CleanupStep(arm(kTruncate, fd, length, nullptr, nullptr));
}

CleanupStep CleanupStep::terminal(int fd, const struct termios& mode) {
  return CleanupStep(arm(kTerminal, fd, 0, &mode, nullptr));
}

void CleanupStep::note_end(off_t end, off_t pending) {
  if (slot_ < 0) return;
  g_slots[slot_].pending.store(pending, std::memory_order_release);
  g_slots[slot_].end.store(end, std::memory_order_release);
}

void CleanupStep::reset() {
  if (slot_ < 0) return;
  InterruptsHeld held;
  int expected = kArmed;
  if (!g_slots[slot_].state.compare_exchange_strong(expected, kFree, std::memory_order_acq_rel)) {
    // The handler is running this step on another thread and ends the
    // process: what the step needs (the descriptor) must stay until then.
    for (;;) ::pause();
  }
  slot_ = -1;
}

InterruptsHeld::InterruptsHeld() {
  sigset_t set = interrupt_set();
  ::pthread_sigmask(SIG_BLOCK, &set, &old_);
}

InterruptsHeld::~InterruptsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace brimlet
