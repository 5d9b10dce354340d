#pragma once
// Locks for the files several runs (and mail programs) write at once. A
// mail file (mbox or CR LF) is locked for a whole retrieval the way mail
// readers and delivery agents lock it: fcntl(2) on the file itself and,
// where its directory lets us make one, a "NAME.lock" dot-lock beside it. A
// state file of retrieved ids is locked per account: a second run of the
// same account waits, runs of other accounts go on, and rewrites of the
// shared file take turns. Every wait is bounded. A Maildir needs no lock:
// every message has a name of its own.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/signal_cleanup.h"
#include "platform/unique_fd.h"

namespace brimlet {

// Returned instead of an errno when the lock was still held by another
// after the wait.
inline constexpr int kLockBusy = 0x20000;

// How long a run waits for a lock another holds is the callers' (the
// mail_lock wait of net/limits.h).

class MailFileLock {
 public:
  MailFileLock() = default;
  MailFileLock(const MailFileLock&) = delete;
  MailFileLock& operator=(const MailFileLock&) = delete;
  ~MailFileLock() { release(); }

  // Locks the mail file at `path` (made, mode 0600, when missing), waiting
  // up to `wait_ms` for another holder. The path is walked under the
  // protected-links rule. 0, kLockBusy, kLinkRefused or errno.
  int acquire(const std::string& path, int wait_ms);
  [[nodiscard]] bool held() const { return fd_.valid(); }
  // The locked file, for the writes to check they reach it.
  [[nodiscard]] dev_t device() const { return device_; }
  [[nodiscard]] ino_t inode() const { return inode_; }
  // REPLACE(y): the file starts afresh (it stays, so the lock does); it
  // goes again at the end when nothing was kept in it.
  bool empty_file();
  // A message is in the file: an interrupt no longer removes a file this
  // run made.
  void note_kept() { file_cleanup_.reset(); }
  // Touches the dot-lock once a minute at most, so programs that take a
  // lock older than a few minutes for a stale one leave it alone.
  void refresh();
  // Unlocks; the dot-lock goes, and so does a file this run made (or
  // emptied) when nothing is in it.
  void release();

 private:
  int take_dot_lock(int wait_ms);

  UniqueFd fd_;
  UniqueFd dir_;
  std::string name_;
  std::string dot_name_;  // empty: no dot-lock held
  CleanupStep dot_cleanup_;
  CleanupStep file_cleanup_;  // removes a file this run made, while it is empty
  dev_t device_ = 0;
  ino_t inode_ = 0;
  long long touched_ = 0;  // steady seconds of the last refresh
  bool removable_ = false;  // made or emptied by this run
};

class StateFileLock {
 public:
  StateFileLock() = default;
  StateFileLock(const StateFileLock&) = delete;
  StateFileLock& operator=(const StateFileLock&) = delete;

  // Locks `account`'s ids in the state file at `state_path` through its
  // lock file "<state_path>.lock" (made 0600 beside it, and kept), waiting
  // up to `wait_ms`. 0, kLockBusy, kLinkRefused or errno.
  int acquire(const std::string& state_path, std::string_view account, int wait_ms);
  [[nodiscard]] bool held() const { return fd_.valid(); }

  // Held while the state file is read back and rewritten: one rewrite at a
  // time, whichever account it is for.
  class Rewrite {
   public:
    Rewrite(Rewrite&& o) noexcept : fd_(o.fd_), held_(o.held_) { o.fd_ = -1; }
    Rewrite(const Rewrite&) = delete;
    Rewrite& operator=(const Rewrite&) = delete;
    ~Rewrite();
    [[nodiscard]] bool held() const { return held_; }

   private:
    friend class StateFileLock;
    Rewrite(int fd, bool held) : fd_(fd), held_(held) {}
    int fd_;
    bool held_;
  };
  Rewrite rewrite(int wait_ms) const;

 private:
  UniqueFd fd_;
};

}  // namespace brimlet
