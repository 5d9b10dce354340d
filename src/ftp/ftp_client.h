#pragma once
// The FTP client over one control connection: logon, commands and replies,
// active-mode transfers and the host operations. Every operation works on
// the session's control connection, writes its own messages through the
// session's reporter and returns 0 or its code.

#include <string>
#include <string_view>
#include <vector>

#include "core/command_record.h"
#include "core/transfer_order.h"
#include "ftp/ftp_session.h"
#include "ftp/listing.h"
#include "platform/temp_file.h"
#include "net/limits.h"
#include "net/dialogue.h"

namespace brimlet {

// --- control connection ---------------------------------------------------

int ftp_open(FtpSession& session, CommandRecord& record);        // 0, 50, 70, 71, 72, 85
int ftp_logon(FtpSession& session, CommandRecord& record);       // 0, 50, 70, 71, 72
int ftp_change_dir(FtpSession& session, CommandRecord& record);  // 0 or 85
int ftp_set_type(FtpSession& session, CommandRecord& record);    // 0 or 73
// Ends the session: QUIT and its reply when it logged on and the connection
// still answers, the TLS close, then the socket. Nothing it meets changes
// the run's result.
void ftp_close(FtpSession& session);

// A command line holds at most this many characters with its CR.
inline constexpr std::size_t kMaxCommandLine = 199;

enum CommandResult : int { kCommandRefused = -1, kNoReply = 0, kReplied = 1 };
// Sends `command` with CR LF and reads its reply; `reply` is the final line
// (the closing line of a multi-line reply). A command that holds CR, LF or
// NUL, or is too long, is never sent: a message says so and the result is
// kCommandRefused.
int ftp_command(FtpSession& session, const CommandRecord& record, std::string& reply, std::string_view command);
// True when `command` can go on the wire as one line; otherwise writes the
// refusal message (the password is never shown).
bool command_sendable(const Reporter& report, std::string_view command);

// Reads the reply of an EPSV sent ahead (pipelining) that no transfer
// took, so the next command gets its own reply.
void settle_pending_epsv(FtpSession& session);

// The control connection as a dialogue of coded replies.
Dialogue ftp_dialogue(FtpSession& session);

// Reads one reply (all lines of a multi-line one) within 60 s per line;
// `reply` is its final line. With `report`, a missing reply writes the
// console time-out line and a message naming `command`.
bool ftp_read_reply(FtpSession& session, const CommandRecord& record, std::string& reply, std::string_view command,
                    bool report, Wait wait = Wait::ftp_reply);

// True when `reply` begins with `code` (three characters, any case).
bool reply_is(std::string_view reply, std::string_view code);

// --- what the server offers ---------------------------------------------

// The server's features: FEAT asked once per session, the first time
// something needs to know (a listing, a resume, a time to keep).
const FtpFeatures& ftp_features(FtpSession& session, const CommandRecord& record);

// What the host knows of one file: MLST, or SIZE and MDTM, as offered.
struct HostFacts {
  bool exists = false;
  bool is_file = false;
  std::int64_t size = -1;
  std::int64_t modify = -1;  // UTC seconds
};
// False when the server offers none of them or knows no such file.
bool ftp_host_facts(FtpSession& session, const CommandRecord& record, const std::string& path, HostFacts& facts);
// The host file's modification time (MDTM, else MLST), -1 when unknown.
std::int64_t ftp_host_modify(FtpSession& session, const CommandRecord& record, const std::string& path);
// Gives the host file the time `seconds` (UTC): MFMT, else SITE UTIME.
// False when the server offers neither or refused (then with a message).
bool ftp_set_host_time(FtpSession& session, const CommandRecord& record, const std::string& path,
                       std::int64_t seconds);

// --- data transfers -------------------------------------------------------

// Tells the server the control connection's local address and the
// listening port. True when the reply begins with "200".
bool send_port(FtpSession& session, const CommandRecord& record, int listen_socket);
// The port of a 229 (`extended`) or 227 reply, 0 when it names none.
int passive_port(std::string_view reply, bool extended);

// One file (or listing) moved as `order` says; the record gives what the
// whole session shares (where messages go, passive mode).
int ftp_store(FtpSession& session, const CommandRecord& record, const TransferOrder& order);     // 0, 72, 74-79, 81
int ftp_retrieve(FtpSession& session, const CommandRecord& record, const TransferOrder& order);  // 0, 5, 72, 74, 76, 77, 79, 80, 81
// The transfer the record's own names describe (SEND, RETRIEVE, LIST, and
// each record of their control files).
TransferOrder store_order(const CommandRecord& record);
// What every transfer of the record shares beside its names: KEEPTIME and
// RESUME.
void apply_record_options(const CommandRecord& record, TransferOrder& order);
TransferOrder retrieve_order(const CommandRecord& record);

// Puts a CR before every LF of `text`; returns the new length.
std::size_t expand_line_ends(std::string& text);

// A work listing, the one a wildcard or synchronising operation works
// from: in MLSD's form when the server offers it, else LIST's.
class WorkListing {
 public:
  [[nodiscard]] bool mlsd() const { return mlsd_; }
  [[nodiscard]] int fd() const { return file_.fd(); }
  // Its entries up to the first empty line, in the order listed (LIST's
  // lines that are no entry, such as "total 12", left out).
  [[nodiscard]] std::vector<ListedEntry> entries(const CommandRecord& record) const;

 private:
  friend int fetch_listing(FtpSession&, const CommandRecord&, const std::string&, WorkListing&);
  WorkFile file_;
  bool mlsd_ = false;
};

// A work listing holds at most this much; past it the listing fails (80)
// and nothing is done on its strength.
inline constexpr std::int64_t kWorkListingBytes = std::int64_t{64} << 20;
inline constexpr std::int64_t kWorkListingLines = 1000000;

// Lists `host_path` (the current directory when empty) into `work`: MLSD
// when the server offers it (a refused MLSD, say of a file, is asked again
// as LIST), else LIST. An internal step of wildcard and synchronising
// operations: its SITE command, if any, is kept for the files themselves.
int fetch_listing(FtpSession& session, const CommandRecord& record, const std::string& host_path, WorkListing& work);

// The listing of a wildcard operation: `host_path` as given (servers that
// expand the wildcard see the designed LIST); when the server refuses a
// LIST of a wildcard path with 5xx, the listing of `directory` instead. The
// caller matches the listed names itself (listed_name_wanted).
int fetch_wildcard_listing(FtpSession& session, const CommandRecord& record, const std::string& host_path,
                           const std::string& directory, WorkListing& work);
// The pattern listed names must match: the last part of `path` when it
// holds a wildcard character (*, ?, [), else empty (every name).
std::string name_pattern_of(std::string_view path);
// True when a listed name is one the operation may use: never "." or "..",
// and matching `pattern` (fnmatch, case-sensitive) when one is given.
bool listed_name_wanted(std::string_view name, const std::string& pattern);

void write_name_too_long(const Reporter& report, const char* keyword, std::string_view value, std::size_t limit);
// A name the program made (a joined path) is held to what the user could
// have given as HOSTFILE or LOCALFILE: false, after the refusal message,
// when it is longer or holds a NUL.
bool name_fits(const Reporter& report, std::string_view value, const char* keyword);
// Stores a name the program made into a record field: false, after the
// refusal message, when it does not fit. A cut would name another file.
template <std::size_t N>
bool store_name(const Reporter& report, TextField<N>& field, std::string_view value, const char* keyword) {
  if (field.try_set(value)) return true;
  write_name_too_long(report, keyword, value, N - 1);
  return false;
}

// `host_dir` "/" `name`, or `name` alone when `host_dir` is empty.
std::string host_path_of(const CommandRecord& record, std::string_view name);
// The host path a store (and its SITE command) uses: a `host_file` of "*"
// names the host file after the local file, inside `host_dir`.
std::string store_host_path(const CommandRecord& record);

// --- host operations ------------------------------------------------------

int ftp_delete(FtpSession& session, CommandRecord& record);  // 0, 82, or the listing's code
int ftp_rename(FtpSession& session, CommandRecord& record);  // 0, 83, 84
int ftp_site(FtpSession& session, CommandRecord& record);    // 0 or 81
// SITE with `site_command` for `host_path` (after a transfer). 0 or 81.
int ftp_site_for(FtpSession& session, const CommandRecord& record, std::string_view site_command,
                 const std::string& host_path);
// The SITE text for `site_command` and `host_path` (&hf / $hf substituted,
// or the path appended after a blank).
std::string site_text(std::string_view site_command, std::string_view host_path);

}  // namespace brimlet
