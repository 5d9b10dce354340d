#pragma once
// The POP3 client: logon, count, deletion and retrieval into a mail file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_record.h"
#include "core/exit_status.h"
#include "core/record_logins.h"
#include "mailbox/mail_lock.h"
#include "mailbox/uid_state.h"
#include "net/connection.h"
#include "net/dialogue.h"
#include "net/tls.h"
#include "support/messages.h"
#include "pop3/pop3_wire.h"

namespace brimlet {

// One mailbox's connection (and its TLS client, which outlives it).
struct Pop3Session {
  // Where the session's messages go.
  Reporter report{"quiet"};
  std::unique_ptr<TlsClient> tls;
  Connection connection;
  // A DELE was confirmed: the server removes the messages only when QUIT
  // says so.
  bool deletions = false;
  // False once a response did not fit its request (or was cut off): what
  // comes next cannot be told apart from it, so no QUIT goes out, and with
  // it no deletion takes effect (RFC 1939 section 6).
  bool in_step = true;
  // Logged on by AUTH: no USER and PASS.
  bool authenticated = false;
};

// More messages than this is no mailbox a count could be trusted for: STAT
// is refused like a count that cannot be, before anything is asked for.
inline constexpr std::int64_t kMaxMessages = 1000000;

// The session's connection as a dialogue of status lines.
Dialogue pop3_dialogue(Pop3Session& session);

int pop3_connect(Pop3Session& session, CommandRecord& record);
int pop3_logon(Pop3Session& session, CommandRecord& record);
// The number of waiting messages, with `mail_size` in kilobytes; or the
// failure kPop3StatRefused or kPop3NoReply.
Result pop3_count(Pop3Session& session, CommandRecord& record);
int pop3_delete_message(Pop3Session& session, CommandRecord& record, int number, int count);

// Sends "quit" and closes the connection (only closes it when the session
// is no longer in step). When deletions were confirmed, the reply must
// confirm them too: 0, else 193 after "The server did not confirm the
// deletions (%s).".
int pop3_quit(Pop3Session& session, const CommandRecord& record);

// Sends the command and reads its multi-line response (CAPA, UIDL, LIST),
// each line unstuffed and without its line end given to `on_line`, which
// returns false to refuse the listing. A listing has at most `max_lines`
// lines and ends within Wait::pop3_listing (each line within the reply limit).
// 0; the failure code when the command or a line is refused (after the
// message for a refused command, unless `quiet`); 190 for a listing longer
// than `max_lines` and 182 when the server goes quiet or the listing does
// not end in time, each after its message and with the session out of step.
int pop3_listing(Pop3Session& session, const CommandRecord& record, const Pop3Command& command,
                 std::size_t max_lines, const std::function<bool(std::string_view)>& on_line, bool quiet = false);

// The mail file the record names: LOCALDIRECTORY and LOCALFILE joined, or
// "con" for the console.
std::string mail_file_name(const CommandRecord& record);

// NEWONLY(y): the record of what was retrieved before into one mail file.
struct NewMailState {
  UidState state;
  std::string account;  // uid_account of the record's user id and host
  StateFileLock lock;   // held by a retrieval for the whole run
};

// The state file beside `mail_file`: its path, or empty after the message
// (5) that NEWONLY(y) needs a mail file.
std::string new_mail_state_path(const Reporter& report, const std::string& mail_file);

// Loads the state file at `path` before anything is sent. 0, or 77
// (damaged, too large to be one, unreadable, or behind a link another user
// planted) after its message.
int load_new_mail_state(const CommandRecord& record, const Reporter& report, const std::string& path,
                        NewMailState& out);

// UIDL: the unique id of every message of the mailbox `listing` was made
// for (with its count). 0, 190 (refused, or a listing that cannot be the
// mailbox's) or 182.
int pop3_unique_ids(Pop3Session& session, const CommandRecord& record, UidlListing& listing);

// One mailbox into its mail file: the messages retrieved, or the first
// failure.
Result pop3_retrieve_mailbox(CommandRecord& record, const Reporter& report);

// A POP3 command with a control file: `mailbox` once per "file:" record
// (its name the mail file, then its keywords), each on its own copy of the
// record, logged on as `logins` completes it (core/record_logins.h);
// `begin` readies the copy and writes the record's line first, through the
// record's reporter (its failures name the record's mail file). The counts
// of the mailboxes add up; a record that fails, or is refused, ends the run
// with its code instead, the first one.
using MailboxStep = std::function<Result(CommandRecord& copy, const Reporter& report)>;
Result for_each_mailbox_record(CommandRecord& record, RecordLogins& logins, const Reporter& report,
                               const std::function<void(int number, CommandRecord& copy, const Reporter& report)>& begin,
                               const MailboxStep& mailbox);

}  // namespace brimlet
