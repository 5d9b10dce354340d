#pragma once
// Maildir delivery: each message is written into tmp/ under a name no other
// delivery can pick, synced, and renamed into new/, so a reader finds every
// message there whole or not at all, and no lock is needed.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/signal_cleanup.h"
#include "platform/unique_fd.h"

namespace brimlet {

// True when the mail file name means a Maildir: it ends with "/", or it
// names a directory that holds cur, new and tmp.
bool is_maildir_path(const std::string& path);

// Makes the directory and its cur, new and tmp (mode 0700) where missing;
// its parent must exist. The path is walked under the protected-links rule
// (link_rule.h). 0, errno or kLinkRefused.
int create_maildir(const std::string& path);

// A unique name for a new message, "<seconds>.M<usec>P<pid>Q<count>R<random>.<host>"
// ("/" and ":" in the host name written as \057 and \072).
std::string maildir_unique_name();

// A Maildir opened for delivery: the path walked under the protected-links
// rule, so no link another user planted (in /tmp, say) redirects the mail,
// and tmp/ and new/ held open for the messages that follow.
class Maildir {
 public:
  // With `create`, the Maildir and its cur, new and tmp are made (0700)
  // where missing; the parent must exist. 0, errno or kLinkRefused.
  int open(const std::string& path, bool create);
  [[nodiscard]] bool is_open() const { return new_.valid(); }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] int tmp_fd() const { return tmp_.get(); }
  [[nodiscard]] int new_fd() const { return new_.get(); }
  // Syncs new/, so the names of the messages delivered so far are on the
  // disk. 0 or errno.
  [[nodiscard]] int sync_new() const;

 private:
  std::string path_;  // without trailing slashes
  UniqueFd tmp_;
  UniqueFd new_;
};

// One message being delivered. Written with LF line ends: the CR LF of the
// received text becomes LF (a bare CR stays), as mail readers expect in a
// Maildir. Destroyed before commit(), it removes what it wrote; so does an
// interrupt.
class MaildirMessage {
 public:
  MaildirMessage() = default;
  MaildirMessage(const MaildirMessage&) = delete;
  MaildirMessage& operator=(const MaildirMessage&) = delete;
  ~MaildirMessage() { abort(); }

  // Creates the file in the Maildir's tmp/; the Maildir must outlive the
  // message. 0 or errno.
  int open(const Maildir& box);
  // The same for the Maildir at `path`, which must exist.
  int open(const std::string& path);
  // False once a write failed; later writes are not tried.
  bool write(std::string_view chunk);
  // The whole message is written: what is held goes to the file, and the
  // file starts on its way to the disk, so that the sync in commit() finds
  // little left to do. False when a write failed.
  bool finish_writing();
  // Syncs the file and renames it into new/ under its unique name; with
  // `durable` the new/ directory is synced too, so the message survives a
  // crash (needed before the server's copy is deleted). False (errno set)
  // when anything failed: the file in tmp/ is then removed, except when only
  // the sync of new/ failed, where the message stays in new/ (path() names
  // it) but must not count as safe.
  bool commit(bool durable);
  // Removes the file in tmp/.
  void abort();

  // Where the committed message is.
  [[nodiscard]] const std::string& path() const { return final_path_; }

 private:
  bool flush();

  std::unique_ptr<Maildir> owned_;  // for open(path)
  const Maildir* box_ = nullptr;
  std::string name_;
  std::string final_path_;
  UniqueFd fd_;
  CleanupStep on_interrupt_;
  std::string out_;
  bool cr_pending_ = false;
  bool ok_ = false;
};

// Messages written whole and waiting for commit: syncing a few files at
// once costs the disk far less than syncing each as it comes, and no
// message is in new/ before its file is on the disk. An interrupt removes
// the files that wait.
class MaildirBatch {
 public:
  // Few enough to leave the interrupt table room for the run's other steps.
  static constexpr std::size_t kLimit = 16;

  // A message after finish_writing(), with the caller's tag for it.
  void add(std::unique_ptr<MaildirMessage> message, int tag);
  [[nodiscard]] bool full() const { return waiting_.size() >= kLimit; }
  [[nodiscard]] bool empty() const { return waiting_.empty(); }
  // Commits every waiting message in order and tells on_result(tag, ok).
  template <class F>
  void commit(F&& on_result) {
    for (auto& [message, tag] : waiting_) on_result(tag, message->commit(false));
    waiting_.clear();
  }

 private:
  std::vector<std::pair<std::unique_ptr<MaildirMessage>, int>> waiting_;
};

}  // namespace brimlet
