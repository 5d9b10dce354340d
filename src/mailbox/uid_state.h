#pragma once
// New mail only: which messages of a POP3 mailbox were retrieved into a mail
// file before, by their UIDL unique ids (RFC 1939). The ids are kept in a
// state file beside the mail file, one "account uid" line each.
//
// A listing and a state are held compactly, whatever a server sends: each
// id as a 16-byte digest (the start of its SHA-256) with its message number,
// the ids' text in a store that moves to a private temporary file once it
// passes a few MiB. A mailbox of a million ids of the longest kind thus
// costs about 30 MiB, not the half gigabyte a set of strings would.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/temp_file.h"

namespace brimlet {

struct UidlEntry {
  int number = 0;
  std::string uid;
  bool operator==(const UidlEntry&) const = default;
};

// One line of a UIDL listing, or what follows "+OK " in the reply to
// "UIDL n", without its line end: a message number (1 or more, at most
// INT_MAX), one blank, and a unique id of 1 to 70 characters from 0x21 to
// 0x7E. Anything else is refused.
std::optional<UidlEntry> parse_uidl_line(std::string_view line);

// The digest an id is known by.
struct UidDigest {
  std::array<unsigned char, 16> bytes{};
  auto operator<=>(const UidDigest&) const = default;
};

// Digests ids; one per listing or state, reused for every id.
class UidDigester {
 public:
  UidDigester();
  UidDigest operator()(std::string_view uid);

 private:
  struct Free {
    void operator()(void* ctx) const;
  };
  std::unique_ptr<void, Free> ctx_;
};

// The text of ids, appended one after another and read back by the offset
// append() gave: in memory up to kMemoryBytes, then in a private temporary
// file (removed with the store).
class UidTextStore {
 public:
  static constexpr std::size_t kMemoryBytes = 4 * 1024 * 1024;
  // The offset of the text, or nothing when the temporary file failed
  // (errno set).
  std::optional<std::uint32_t> append(std::string_view uid);
  [[nodiscard]] std::string read(std::uint32_t offset) const;

 private:
  bool flush() const;

  std::string memory_;           // everything until it spills
  mutable std::string pending_;  // not yet written to the file
  TempFile file_;
  std::uint64_t size_ = 0;       // bytes appended in all
};

class UidState;

// The lines of a UIDL listing of a mailbox of `count` messages, one at a
// time; refuses a malformed line, a number beyond the mailbox, and a
// message number or unique id given twice (the mailbox could then not be
// told apart).
class UidlListing {
 public:
  explicit UidlListing(int count);
  // False, with error() saying why, for a line that is refused.
  bool add_line(std::string_view line);
  // After the last line: false, with error(), when two messages share an
  // id. Only then do the questions below have answers.
  bool finish();
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  // The most lines a listing of the mailbox may hold.
  [[nodiscard]] std::size_t capacity() const { return static_cast<std::size_t>(count_); }

  [[nodiscard]] bool has_digest(const UidDigest& digest) const;
  // The id of message `number`, or nothing when the listing gave none.
  [[nodiscard]] std::optional<std::string> uid_of(int number) const;
  // The numbers whose ids `state` does not hold, ascending.
  [[nodiscard]] std::vector<int> fresh_numbers(const UidState& state) const;

 private:
  struct Entry {
    UidDigest digest;
    std::int32_t number;
  };

  int count_;
  std::vector<Entry> entries_;         // by digest once finished
  std::vector<std::uint32_t> text_;    // by number: offset in texts_ + 1 (0: not listed)
  UidTextStore texts_;
  UidDigester digest_;
  std::string error_;
  bool finished_ = false;
};

// The state file of a mail file: ".NAME.uidl" in the same directory, where
// NAME is the mail file's name. For a Maildir the trailing "/" is not part
// of the name: "mail/inbox/" keeps its state in "mail/.inbox.uidl", beside
// the Maildir and not inside it, where no Maildir reader looks. A name of
// "." or ".." is resolved to the directory's real name first; empty when
// that fails, or for the root directory.
std::string uid_state_path(const std::string& mail_path);

// The account whose ids a line belongs to, "userid@host" with the host in
// lower case: one mail file can collect several mailboxes, and a unique id
// is unique only within its own mailbox. The port is left out, so the same
// mailbox over POP3 and POP3S shares its ids.
std::string uid_account(std::string_view userid, std::string_view host);

// One account's ids in a state file. The lines of other accounts are not
// held: a save copies them from the file as it is then, so accounts that
// share a file keep each other's lines.
class UidState {
 public:
  // A file larger than this, or one holding more ids of an account than a
  // mailbox may hold messages, is no state file.
  static constexpr std::int64_t kMaxFileBytes = 256LL * 1024 * 1024;
  static constexpr std::size_t kMaxIds = 1000000;

  // Reads the state file at `path` for `account` (as uid_account gives
  // it); a missing file is an empty state. Every line is checked, whichever
  // account it belongs to. 0, errno or kLinkRefused (the path is walked
  // under the protected-links rule, link_rule.h, for reading and for
  // save()): EINVAL for a damaged line (its number in bad_line()), EFBIG for
  // a file over kMaxFileBytes or over kMaxIds of the account, EPERM for a
  // file that belongs to another user.
  int load(const std::string& path, std::string_view account);
  [[nodiscard]] bool contains(std::string_view uid) const;
  [[nodiscard]] bool contains(const UidDigest& digest) const;
  [[nodiscard]] std::size_t size() const { return digests_.size(); }
  [[nodiscard]] int bad_line() const { return bad_line_; }
  [[nodiscard]] std::int64_t file_bytes() const { return file_bytes_; }
  [[nodiscard]] const std::string& path() const { return path_; }

  // Rewrites the state file (mode 0600) through a temporary beside it and a
  // rename, so the file is the old one or the new one whatever happens
  // meanwhile: the lines of other accounts as the file holds them now, this
  // account's ids (only those `listing` lists when `drop_gone`), and the
  // ids `listing` gives for the `added` message numbers. Nothing is written
  // when that would change nothing. 0 or errno (EINVAL, with bad_line(),
  // for a line damaged since the load).
  int save(const UidlListing& listing, bool drop_gone, const std::vector<int>& added);

 private:
  std::string path_;
  std::string account_;
  std::vector<UidDigest> digests_;  // sorted
  int bad_line_ = 0;
  std::int64_t file_bytes_ = 0;
};

}  // namespace brimlet
