/*
 * Remembers by unique id which messages of an account were already seen, in a text file beside the
 * mail file. A UidlListing takes the server's UIDL lines one at a time, and its finish() puts them
 * in the digest order that lookups need. UidState::load() reads the ids kept for one account,
 * fresh_numbers() compares the two, and UidState::save() writes a new file in place of the old.
 * Ids are compared as digests, while the listing's full text waits in a UidTextStore. load() must
 * come before save(), which uses the path and account it set.
 */
#include "mailbox/uid_state.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/file_io.h"
#include "platform/link_rule.h"
#include "platform/unique_fd.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {

// Must stay small enough for the single length byte in front of a stored id; UidTextStore::read()
// also sizes its buffer by it.
constexpr std::size_t kMaxUid = 70;
constexpr std::size_t kBlock = 64 * 1024;

// Printable ASCII without the blank, so an id can hold neither the blank that separates fields nor
// the LF that ends a line.
bool uid_char(char c) { return c >= 0x21 && c <= 0x7e; }

bool valid_uid(std::string_view uid) {
  return !uid.empty() && uid.size() <= kMaxUid && std::all_of(uid.begin(), uid.end(), uid_char);
}

// The number and id of a UIDL line, as views into it.
bool split_uidl_line(std::string_view line, int& number, std::string_view& uid) {
  std::size_t blank = line.find(' ');
  // At most ten digits are read, so n stays at or below 9999999999 and cannot overflow before it
  // is tested against INT_MAX.
  if (blank == 0 || blank == std::string_view::npos || blank > 10) return false;
  long long n = 0;
  for (std::size_t i = 0; i < blank; ++i) {
    char c = line[i];
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > INT_MAX) return false;
  uid = line.substr(blank + 1);
  // A second blank or a trailing CR ends up in the id and makes the whole line invalid.
  if (!valid_uid(uid)) return false;
  number = static_cast<int>(n);
  return true;
}

// The account field of a line: any byte outside 0x21-0x7E, and "%", as %XX.
std::string encode_account(std::string_view account) {
  // "a b%c" becomes "a%20b%25c": the first blank of a line ends the field, and a bare "%" would be
  // read back as an escape.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char c : account) {
    auto u = static_cast<unsigned char>(c);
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

// Lower case is taken too, though encode_account() writes upper case; -1 means not a hex digit.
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
    // Two characters must follow the "%": a field "%41" passes with 2 < 3, while "%4" fails with 2
    // >= 2.
    if (i + 2 >= field.size()) return std::nullopt;
    int hi = hex_value(field[i + 1]);
    int lo = hex_value(field[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// A state file's line: its account and id, or nothing when it is damaged.
bool split_state_line(std::string_view line, std::string& account, std::string_view& uid) {
  // `uid` is a view and lives only as long as the line's bytes; `account` is set only when the
  // whole line is valid.
  std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos || blank == 0) return false;
  std::optional<std::string> decoded = decode_account(line.substr(0, blank));
  uid = line.substr(blank + 1);
  if (!decoded || !valid_uid(uid)) return false;
  account = std::move(*decoded);
  return true;
}

// The state file opened for reading where the walk under the link rule
// leads: the descriptor, or an invalid one with `error` (0: there is none).
UniqueFd open_state(const WalkedPath& walked, int& error, std::int64_t& bytes) {
  error = 0;
  // O_NOFOLLOW makes the open fail when the last name is a symbolic link. The checks below ask the
  // open descriptor, not the name, so they hold for the very file that is read.
  UniqueFd fd(::openat(walked.dir.get(), walked.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    error = errno == ENOENT ? 0 : errno;
    return fd;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  } else if (st.st_uid != ::geteuid()) {
    // Another user's file (one planted in a shared directory, say) would
    // decide which of the caller's messages count as seen.
    error = EPERM;
  } else if (st.st_size > UidState::kMaxFileBytes) {
    error = EFBIG;
  }
  bytes = st.st_size;
  if (error) fd.reset();
  return fd;
}

// Each line of the file (LF removed; an empty line is passed over), to
// `on_line` with its number, which returns 0 or an errno to stop with. 0,
// or that errno, or the read's.
int for_each_line(int fd, const std::function<int(std::string_view, int)>& on_line) {
  std::string carry;
  std::vector<char> block(kBlock);
  int number = 0;
  std::int64_t total = 0;
  auto line_done = [&](std::string_view line) {
    // Empty lines are counted too, so the number reported for a damaged line is its place in the
    // file.
    ++number;
    return line.empty() ? 0 : on_line(line, number);
  };
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    total += n;
    if (total > UidState::kMaxFileBytes) return EFBIG;  // it grew while read
    std::string_view data(block.data(), static_cast<std::size_t>(n));
    for (;;) {
      std::size_t nl = data.find('\n');
      // The tail of a block waits in `carry` for its LF: "ab" at the end of one block and "c\n" in
      // the next give the line "abc".
      if (nl == std::string_view::npos) {
        carry.append(data);
        break;
      }
      int error = 0;
      if (carry.empty()) {
        error = line_done(data.substr(0, nl));
      } else {
        carry.append(data.substr(0, nl));
        error = line_done(carry);
        carry.clear();
      }
      if (error) return error;
      data.remove_prefix(nl + 1);
    }
  }
  // The last line may lack its LF and still counts.
  return carry.empty() ? 0 : line_done(carry);
}

// UidState::contains() searches by halves and needs this order.
void sort_unique(std::vector<UidDigest>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

std::optional<UidlEntry> parse_uidl_line(std::string_view line) {
  int number = 0;
  std::string_view uid;
  if (!split_uidl_line(line, number, uid)) return std::nullopt;
  return UidlEntry{number, std::string(uid)};
}

// ---------------------------------------------------------------- digests

void UidDigester::Free::operator()(void* ctx) const { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx)); }

UidDigester::UidDigester() : ctx_(EVP_MD_CTX_new()) {}

UidDigest UidDigester::operator()(std::string_view uid) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // One context serves all calls, since EVP_DigestInit_ex starts it afresh. It is null when the
  // constructor could not get one.
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_.get());
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, uid.data(), uid.size()) != 1 || EVP_DigestFinal_ex(ctx, md, &length) != 1 ||
      length < 16) {
    // Without a digest (no memory for OpenSSL's context) the id's own
    // bytes stand in: ids are at most 70 characters, so only long ids
    // that share a start could then be taken for each other.
    UidDigest d;
    std::memcpy(d.bytes.data(), uid.data(), std::min(uid.size(), d.bytes.size()));
    return d;
  }
  UidDigest d;
  std::memcpy(d.bytes.data(), md, d.bytes.size());
  return d;
}

// ---------------------------------------------------------------- id text

std::optional<std::uint32_t> UidTextStore::append(std::string_view uid) {
  // An id is stored as a length byte and its characters, and the offset returned is that of the
  // length byte: after "abc" at 0 the next id starts at 4. Offsets have 32 bits, so a store that
  // would outgrow them refuses with EFBIG.
  const std::uint64_t offset = size_;
  if (offset + 1 + uid.size() > UINT32_MAX) {
    errno = EFBIG;
    return std::nullopt;
  }
  if (!file_.valid() && memory_.size() + 1 + uid.size() > kMemoryBytes) {
    // Past kMemoryBytes the text moves to a private temporary file, once. The bytes held so far go
    // in first and in the same order, so offsets already given out still hold.
    file_ = TempFile::create_private("brimlet-uidl");
    if (!file_.valid() || write_fully(file_.fd(), memory_.data(), memory_.size()) != 0) return std::nullopt;
    memory_.clear();
    memory_.shrink_to_fit();
  }
  std::string& to = file_.valid() ? pending_ : memory_;
  to.push_back(static_cast<char>(uid.size()));
  to.append(uid);
  size_ += 1 + uid.size();
  if (file_.valid() && pending_.size() >= kBlock && !flush()) return std::nullopt;
  return static_cast<std::uint32_t>(offset);
}

bool UidTextStore::flush() const {
  if (pending_.empty()) return true;
  if (write_fully(file_.fd(), pending_.data(), pending_.size()) != 0) return false;
  pending_.clear();
  return true;
}

std::string UidTextStore::read(std::uint32_t offset) const {
  if (!file_.valid()) {
    if (offset >= memory_.size()) return {};
    auto length = static_cast<unsigned char>(memory_[offset]);
    return memory_.substr(offset + 1, length);
  }
  // The id asked for may still be in pending_, so that is written first. pread does not move the
  // file position, so later appends still go to the end.
  if (!flush()) return {};
  char text[1 + kMaxUid];
  ssize_t n = ::pread(file_.fd(), text, sizeof text, static_cast<off_t>(offset));
  if (n < 1) return {};
  auto length = static_cast<std::size_t>(static_cast<unsigned char>(text[0]));
  // Near the end of the file fewer bytes than the buffer come back, which is enough as long as the
  // whole id is among them.
  if (length + 1 > static_cast<std::size_t>(n)) return {};
  return std::string(text + 1, length);
}

// ---------------------------------------------------------------- listing

UidlListing::UidlListing(int count) : count_(count < 0 ? 0 : count) {}

bool UidlListing::add_line(std::string_view line) {
  int number = 0;
  std::string_view uid;
  if (!split_uidl_line(line, number, uid)) {
    error_ = "a UIDL line is not \"number unique-id\": " + shown_text(line.substr(0, 100));
    return false;
  }
  // An id for a message the mailbox does not hold: the listing is not
  // this mailbox's.
  if (number > count_) {
    error_ = "message " + std::to_string(number) + " is not in the mailbox";
    return false;
  }
  // The count is at most what STAT may announce: both tables are small.
  if (entries_.empty()) {
    entries_.reserve(static_cast<std::size_t>(count_));
    text_.assign(static_cast<std::size_t>(count_) + 1, 0);
  }
  // text_ is indexed by message number and holds the offset plus one, so that 0 can mean "not
  // listed": the first id, at offset 0, is kept as 1.
  std::uint32_t& text_at = text_[static_cast<std::size_t>(number)];
  if (text_at != 0) {
    error_ = "message " + std::to_string(number) + " is listed twice by UIDL";
    return false;
  }
  std::optional<std::uint32_t> text = texts_.append(uid);
  if (!text || *text == UINT32_MAX) {
    error_ = std::string("the unique ids cannot be kept (") + std::strerror(errno ? errno : EFBIG) + ")";
    return false;
  }
  text_at = *text + 1;
  entries_.push_back({digest_(uid), number});
  return true;
}

// Once sorted, equal digests are neighbours, so one pass finds a duplicate id. has_digest()
// searches in this order, and uid_of() answers only after this has succeeded.
bool UidlListing::finish() {
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.digest < b.digest; });
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    if (entries_[i].digest == entries_[i - 1].digest) {
      error_ = "two messages have the unique id " + texts_.read(text_[static_cast<std::size_t>(entries_[i].number)] - 1);
      return false;
    }
  }
  finished_ = true;
  return true;
}

bool UidlListing::has_digest(const UidDigest& digest) const {
  auto at = std::lower_bound(entries_.begin(), entries_.end(), digest,
                             [](const Entry& e, const UidDigest& d) { return e.digest < d; });
  return at != entries_.end() && at->digest == digest;
}

std::optional<std::string> UidlListing::uid_of(int number) const {
  if (!finished_ || number < 1 || static_cast<std::size_t>(number) >= text_.size()) return std::nullopt;
  const std::uint32_t at = text_[static_cast<std::size_t>(number)];
  if (at == 0) return std::nullopt;
  return texts_.read(at - 1);
}

std::vector<int> UidlListing::fresh_numbers(const UidState& state) const {
  std::vector<int> numbers;
  for (const auto& e : entries_)
    if (!state.contains(e.digest)) numbers.push_back(e.number);
  // The entries are in digest order after finish(), so the numbers are put back into mailbox
  // order.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// ---------------------------------------------------------------- state file

std::string uid_state_path(const std::string& mail_path) {
  // "/mail/inbox/" gives "/mail/.inbox.uidl" and "inbox" gives ".inbox.uidl". A path that is empty
  // or only slashes has no name to build on and gives an empty result.
  std::size_t end = mail_path.find_last_not_of('/');
  if (end == std::string::npos) return {};
  std::string path = mail_path.substr(0, end + 1);
  std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // These two do not say what the directory is called, so the real path supplies the name: "."
  // inside /mail/box gives "/mail/.box.uidl".
  if (name == "." || name == "..") {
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

// Host names ignore case, so the host is lowered; the user id is kept as given. The result is
// compared byte for byte with the accounts in the file, so a change of form here would make ids
// already kept look unseen.
std::string uid_account(std::string_view userid, std::string_view host) {
  return std::string(userid) + "@" + lower_ascii(host);
}

// Replaces what was loaded before. A missing file or directory is success with no ids, so all
// messages count as new. Any other failure leaves no ids either.
int UidState::load(const std::string& path, std::string_view account) {
  path_ = path;
  account_ = account;
  digests_.clear();
  bad_line_ = 0;
  file_bytes_ = 0;
  // Beside the mail file, under the same rule for links.
  WalkedPath walked;
  if (int e = walk_local_path(path, walked)) return e == ENOENT ? 0 : e;
  int error = 0;
  UniqueFd fd = open_state(walked, error, file_bytes_);
  if (!fd.valid()) return error;
  UidDigester digest;
  std::string line_account;
  error = for_each_line(fd.get(), [&](std::string_view line, int number) {
    std::string_view uid;
    // Lines of other accounts are checked as well, since save() has to carry them over and stops
    // at a damaged one.
    if (!split_state_line(line, line_account, uid)) {
      bad_line_ = number;
      return EINVAL;
    }
    if (line_account != account_) return 0;
    if (digests_.size() >= kMaxIds) return EFBIG;
    digests_.push_back(digest(uid));
    return 0;
  });
  if (error) {
    digests_.clear();
    digests_.shrink_to_fit();
    return error;
  }
  sort_unique(digests_);
  return 0;
}

bool UidState::contains(const UidDigest& digest) const {
  return std::binary_search(digests_.begin(), digests_.end(), digest);
}

bool UidState::contains(std::string_view uid) const { return contains(UidDigester()(uid)); }

// Does nothing when there is no id to add and, with `drop_gone`, none held has left the listing.
// Otherwise the old file is streamed into a temporary one that then takes its name; until
// commit_at() the old file is only read. The listing must have passed finish(), or uid_of() gives
// no ids to add.
int UidState::save(const UidlListing& listing, bool drop_gone, const std::vector<int>& added) {
  if (path_.empty()) return EINVAL;
  // The ids to add that are not held already.
  UidDigester digest;
  std::vector<std::string> fresh;
  for (int number : added) {
    std::optional<std::string> uid = listing.uid_of(number);
    if (uid && !contains(digest(*uid))) fresh.push_back(std::move(*uid));
  }
  bool changed = !fresh.empty();
  if (drop_gone && !changed)
    changed = std::any_of(digests_.begin(), digests_.end(), [&](const UidDigest& d) { return !listing.has_digest(d); });
  if (!changed) return 0;

  WalkedPath walked;
  if (int e = walk_local_path(path_, walked)) return e;
  int error = 0;
  std::int64_t bytes = 0;
  // The old lines are read again because digests_ cannot replace them: it has neither the text of
  // the ids nor the other accounts.
  UniqueFd old = open_state(walked, error, bytes);
  if (error) return error;
  TempFile temp = TempFile::create_in(walked.dir.get(), walked.dir_path, walked.name);
  if (!temp.valid()) return errno ? errno : EIO;
  if (::fchmod(temp.fd(), 0600) != 0) return errno;

  std::string out;
  auto put = [&](std::string_view a, std::string_view b) {
    out.append(a).push_back(' ');
    out.append(b).push_back('\n');
    if (out.size() < kBlock) return 0;
    int e = write_fully(temp.fd(), out.data(), out.size());
    out.clear();
    return e;
  };
  // The file stays in the order it always had, by account and then by id:
  // the new ids go in where they belong as the old lines stream past.
  std::sort(fresh.begin(), fresh.end());
  // A number given twice in `added` would otherwise write its id twice.
  fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
  const std::string field = encode_account(account_);
  std::size_t next = 0;
  auto put_fresh_before = [&](const std::string& account, std::string_view uid) {
    for (; next < fresh.size(); ++next) {
      // With "b" and "d" in the file and "c" to add, "c" waits at "b" and is written just before
      // "d". While this account sorts after the line's account, its ids wait for a later line.
      const int order = account_.compare(account);
      if (order > 0 || (order == 0 && std::string_view(fresh[next]) >= uid)) {
        // The file can hold an id that digests_ lacks when it changed after load(); the old line
        // then stands for both.
        if (order == 0 && std::string_view(fresh[next]) == uid) ++next;  // already there
        return 0;
      }
      if (int e = put(field, fresh[next])) return e;
    }
    return 0;
  };
  if (old.valid()) {
    std::string line_account;
    error = for_each_line(old.get(), [&](std::string_view line, int number) {
      std::string_view uid;
      if (!split_state_line(line, line_account, uid)) {
        bad_line_ = number;
        return EINVAL;
      }
      if (int e = put_fresh_before(line_account, uid)) return e;
      // Another account's line goes as it stands, this account's while its
      // message is on the server.
      if (line_account == account_ && drop_gone && !listing.has_digest(digest(uid))) return 0;
      // The account field is copied and not encoded anew, so a line that is kept keeps its exact
      // bytes.
      return put(line.substr(0, line.find(' ')), uid);
    });
    if (error) return error;
  }
  // What is left sorts after the last old line, or is everything when there was no file.
  for (; next < fresh.size(); ++next)
    if (int e = put(field, fresh[next])) return e;
  if (int e = write_fully(temp.fd(), out.data(), out.size())) return e;
  // The contents must be on the disk before the name points to them, or a crash could leave an
  // incomplete state file.
  if (::fsync(temp.fd()) != 0) return errno;
  if (!temp.commit_at(walked.dir.get(), walked.name)) return errno ? errno : EIO;
  // The new name survives a crash only once the directory is synced too; EINVAL, from a file
  // system that cannot sync a directory, is accepted. An error from here on comes after the new
  // file took its name and leaves digests_ as it was.
  UniqueFd dir(::openat(walked.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errno;
  if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != EROFS) return errno;
  // What the file now holds of this account.
  if (drop_gone) {
    digests_.erase(std::remove_if(digests_.begin(), digests_.end(),
                                  [&](const UidDigest& d) { return !listing.has_digest(d); }),
                   digests_.end());
  }
  // Ids that turned out to be in the file already are still in `fresh`, so contains() knows them
  // from here on.
  for (const auto& uid : fresh) digests_.push_back(digest(uid));
  sort_unique(digests_);
  return 0;
}

}  // namespace brimlet
