#pragma once
// New mail only: which messages of a POP3 mailbox were retrieved into a mail
// file before, by their UIDL unique ids (RFC 1939). The ids are kept in a
// state file beside the mail file, one "account uid" line each.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// The lines of a UIDL listing, one at a time; refuses a malformed line and
// a message number or unique id given twice (the mailbox could then not be
// told apart).
class UidlListing {
 public:
  // False, with error() saying why, for a line that is refused.
  bool add_line(std::string_view line);
  [[nodiscard]] const std::vector<UidlEntry>& entries() const { return entries_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  std::vector<UidlEntry> entries_;
  std::set<int> numbers_;
  std::set<std::string, std::less<>> uids_;
  std::string error_;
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

// Accounts are as uid_account gives them (never empty).
class UidState {
 public:
  static constexpr std::int64_t kMaxFileBytes = 64LL * 1024 * 1024;

  // Reads the state file at `path`; a missing file is an empty state. 0,
  // errno or kLinkRefused (the path is walked under the protected-links
  // rule, link_rule.h, for reading and for save()): EINVAL for a damaged
  // line (its number in bad_line()), EFBIG for a file over kMaxFileBytes,
  // EPERM for a file that belongs to another user.
  int load(const std::string& path);
  [[nodiscard]] bool contains(std::string_view account, std::string_view uid) const;
  void add(std::string_view account, std::string_view uid);
  // Drops the ids of `account` that are not on the server any more; other
  // accounts' ids stay.
  void retain_only(std::string_view account, const std::vector<UidlEntry>& on_server);
  [[nodiscard]] bool changed() const { return changed_; }
  [[nodiscard]] int bad_line() const { return bad_line_; }
  [[nodiscard]] std::size_t size() const;
  // Rewrites the state file (mode 0600) through a temporary beside it and a
  // rename, only when something changed: the file is the old one or the new
  // one, whatever happens meanwhile. 0 or errno.
  int save();

 private:
  std::string path_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> ids_;
  bool changed_ = false;
  int bad_line_ = 0;
};

// The numbers of the listed messages whose id `account` has not retrieved
// before, ascending.
std::vector<int> numbers_to_retrieve(const std::vector<UidlEntry>& listing, const UidState& state,
                                     std::string_view account);

}  // namespace brimlet
