/*
 * Remembers which messages were already fetched, as a set of unique ids for each account.
 * UidState::load fills the sets from the state file, contains, add and retain_only work on them in
 * memory, and save writes them back when the changed flag is set. load must come before save,
 * since it also records the path. Server listings enter through parse_uidl_line and UidlListing,
 * and numbers_to_retrieve compares such a listing with the state. Loading and saving both reach
 * the file through walk_local_path.
 */
#include "mail/uid_state.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_io.h"
#include "platform/link_rule.h"
#include "platform/temp_file.h"
#include "platform/unique_fd.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {

constexpr std::size_t kMaxUid = 70;

bool uid_char(char c) { return c >= 0x21 && c <= 0x7e; }

bool valid_uid(std::string_view uid) {
  return !uid.empty() && uid.size() <= kMaxUid && std::all_of(uid.begin(), uid.end(), uid_char);
}

// The account field of a line: any byte outside 0x21-0x7E, and "%", as %XX.
std::string encode_account(std::string_view account) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char c : account) {
    auto u = static_cast<unsigned char>(c);
    // '%' is encoded as well, so that decoding is unambiguous. "Jo S@h" becomes "Jo%20S@h", which
    // leaves the first blank of a line free to separate the account from the id.
    if (uid_char(c) && c != '%') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> decode_account(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (!uid_char(c)) return std::nullopt;
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Both hex digits must lie inside the field: "%4" has size 2, and 0 + 2 >= 2 refuses it.
    if (i + 2 >= field.size()) return std::nullopt;
    int hi = hex_value(field[i + 1]);
    int lo = hex_value(field[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The state file replaced whole (a temporary beside it, synced, renamed
// over it, the directory synced), in the directory the walk under the
// link rule reached.
int replace_state_file(const std::string& path, std::string_view text) {
  WalkedPath walked;
  if (int e = walk_local_path(path, walked)) return e;
  // The temporary goes into the target's own directory because a rename cannot cross file systems.
  TempFile temp = TempFile::create_in(walked.dir.get(), walked.dir_path, walked.name);
  if (!temp.valid()) return errno ? errno : EIO;
  // The data is synced before the rename; otherwise a crash could leave the final name pointing at
  // incomplete contents.
  if (::fchmod(temp.fd(), 0600) != 0 || write_fully(temp.fd(), text.data(), text.size()) != 0 ||
      ::fsync(temp.fd()) != 0)
    return errno ? errno : EIO;
  if (!temp.commit_at(walked.dir.get(), walked.name)) return errno ? errno : EIO;
  UniqueFd dir(::openat(walked.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errno;
  // Syncing the directory makes the rename itself durable. EINVAL and EROFS are tolerated, as some
  // file systems cannot sync a directory. Any other error is returned although the new file is
  // already in place.
  if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != EROFS) return errno;
  return 0;
}

}  // namespace

std::optional<UidlEntry> parse_uidl_line(std::string_view line) {
  std::size_t blank = line.find(' ');
  // At most ten digits are let through, so the sum below stays within long long, and the INT_MAX
  // test can then be made on the exact value.
  if (blank == 0 || blank == std::string_view::npos || blank > 10) return std::nullopt;
  long long number = 0;
  for (std::size_t i = 0; i < blank; ++i) {
    char c = line[i];
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  if (number < 1 || number > INT_MAX) return std::nullopt;
  std::string_view uid = line.substr(blank + 1);
  // A second blank in the line ends up in the id and is refused here, because 0x20 is outside the
  // permitted characters.
  if (!valid_uid(uid)) return std::nullopt;
  return UidlEntry{static_cast<int>(number), std::string(uid)};
}

bool UidlListing::add_line(std::string_view line) {
  auto entry = parse_uidl_line(line);
  if (!entry) {
    error_ = "a UIDL line is not \"number unique-id\": " + shown_text(line.substr(0, 100));
    return false;
  }
  // insert reports a duplicate through its second member. The entry joins entries_ only after both
  // sets have taken it.
  if (!numbers_.insert(entry->number).second) {
    error_ = "message " + std::to_string(entry->number) + " is listed twice by UIDL";
    return false;
  }
  if (!uids_.insert(entry->uid).second) {
    error_ = "two messages have the unique id " + entry->uid;
    return false;
  }
  entries_.push_back(std::move(*entry));
  return true;
}

std::string uid_state_path(const std::string& mail_path) {
  std::size_t end = mail_path.find_last_not_of('/');
  // An empty path, or one made of slashes alone, has no name to build on.
  if (end == std::string::npos) return {};
  std::string path = mail_path.substr(0, end + 1);
  std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") {
    // realpath allocates the result, which is copied into `path` and then freed. The result is
    // absolute, so a slash is always found below.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return {};
    path = real;
    ::free(real);
    if (path == "/") return {};
    slash = path.find_last_of('/');
    name = path.substr(slash + 1);
  }
  std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return directory + "." + name + ".uidl";
}

std::string uid_account(std::string_view userid, std::string_view host) {
  return std::string(userid) + "@" + lower_ascii(host);
}

int UidState::load(const std::string& path) {
  // The path is stored before anything can fail, so that save() can create a file that was missing
  // here. On every error return ids_ is empty.
  path_ = path;
  ids_.clear();
  changed_ = false;
  bad_line_ = 0;
  // Beside the mail file, under the same rule for links.
  WalkedPath walked;
  if (int e = walk_local_path(path, walked)) return e == ENOENT ? 0 : e;
  // O_NOFOLLOW refuses a symbolic link as the last component. The checks that follow use the open
  // descriptor, so they describe the very file that is read.
  UniqueFd fd(::openat(walked.dir.get(), walked.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT ? 0 : errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  // Another user's file (one planted in a shared directory, say) would
  // decide which of the caller's messages count as seen.
  if (st.st_uid != ::geteuid()) return EPERM;
  if (st.st_size > kMaxFileBytes) return EFBIG;
  std::string text;
  char block[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    text.append(block, static_cast<std::size_t>(n));
    // The size is checked again while reading because the file may grow after fstat.
    if (static_cast<std::int64_t>(text.size()) > kMaxFileBytes) return EFBIG;
  }
  std::string_view rest = text;
  int line_number = 0;
  while (!rest.empty()) {
    ++line_number;
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a line feed is still processed; it uses up the rest of the text.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty()) continue;
    std::size_t blank = line.find(' ');
    std::optional<std::string> account;
    if (blank != std::string_view::npos && blank > 0) account = decode_account(line.substr(0, blank));
    // The account is tested first: without a blank it is unset, and the id is not looked at. One
    // bad line discards everything read so far.
    if (!account || !valid_uid(line.substr(blank + 1))) {
      ids_.clear();
      bad_line_ = line_number;
      return EINVAL;
    }
    ids_[*account].emplace(line.substr(blank + 1));
  }
  return 0;
}

bool UidState::contains(std::string_view account, std::string_view uid) const {
  auto it = ids_.find(account);
  return it != ids_.end() && it->second.find(uid) != it->second.end();
}

void UidState::add(std::string_view account, std::string_view uid) {
  auto it = ids_.find(account);
  if (it == ids_.end()) it = ids_.emplace(std::string(account), std::set<std::string, std::less<>>{}).first;
  // An id that is already known leaves the flag alone, so save() has no needless rewrite to do.
  if (it->second.emplace(uid).second) changed_ = true;
}

void UidState::retain_only(std::string_view account, const std::vector<UidlEntry>& on_server) {
  auto it = ids_.find(account);
  if (it == ids_.end()) return;
  // These views point into `on_server`, which outlives them. An empty listing drops all ids of the
  // account.
  std::set<std::string_view> present;
  for (const auto& e : on_server) present.insert(e.uid);
  for (auto id = it->second.begin(); id != it->second.end();) {
    if (present.count(*id)) {
      ++id;
    } else {
      // erase returns the next element, so the iterator is advanced in just one of the two
      // branches.
      id = it->second.erase(id);
      changed_ = true;
    }
  }
  if (it->second.empty()) ids_.erase(it);
}

std::size_t UidState::size() const {
  std::size_t n = 0;
  for (const auto& [account, ids] : ids_) n += ids.size();
  return n;
}

int UidState::save() {
  if (!changed_) return 0;
  if (path_.empty()) return EINVAL;
  std::string text;
  for (const auto& [account, ids] : ids_) {
    std::string field = encode_account(account);
    for (const auto& id : ids) text.append(field).append(" ").append(id).append("\n");
  }
  int error = replace_state_file(path_, text);
  // After a failure the flag stays set, and a later save() tries again.
  if (error == 0) changed_ = false;
  return error;
}

std::vector<int> numbers_to_retrieve(const std::vector<UidlEntry>& listing, const UidState& state,
                                     std::string_view account) {
  std::vector<int> numbers;
  for (const auto& e : listing)
    if (!state.contains(account, e.uid)) numbers.push_back(e.number);
  // The listing keeps the order in which its lines came: with 5, 2 and 3 listed and 2 already
  // known, the result is 3, 5.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

}  // namespace brimlet
