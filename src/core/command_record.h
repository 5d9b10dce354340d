#pragma once
// The one record of a command: every value the user gave, the profile and
// console supplied, the operation the handler set, and a few
// run-time results of the operation (status, location, sizes). Connections
// are not here: the clients' session objects own them. Created all zero by
// the dispatch.

#include <cstdint>
#include <type_traits>

#include "core/operation.h"
#include "core/text_field.h"

namespace brimlet {

struct CommandRecord {
  TextField<500> host;
  TextField<500> proxy_host;
  TextField<500> proxy_ignore_file;
  TextField<500> change_dir;
  TextField<500> host_file;
  TextField<500> host_dir;
  TextField<500> local_dir;
  TextField<500> local_file;
  TextField<500> control_file;
  TextField<500> redirect_location;
  TextField<500> message_file;
  TextField<100> site_command;
  TextField<41> userid;
  TextField<41> password;
  TextField<101> mail_from;
  TextField<101> mail_to;
  TextField<161> subject;
  TextField<40> since;
  TextField<500> note_text;
  TextField<40> time_difference;
  TextField<300> message_numbers;
  TextField<200> separator;
  TextField<500> ca_file;
  std::int32_t mail_size;
  std::int32_t pause;
  std::int32_t port;
  std::int32_t proxy_port;
  std::int32_t record_count;
  std::int32_t http_status;
  std::int32_t name_case;
  std::int32_t ascii_mode;
  Operation operation;  // set by the Handler row before anything else
  std::int32_t replace;
  std::int32_t headers;
  std::int32_t delete_after;
  std::int32_t port_given;     // PORT (or a port in the URL or host) was given
  std::int32_t tls_mode;       // a TlsMode
  std::int32_t tls_no_verify;  // TLSVERIFY(no)
  std::int32_t passive;        // a Choice: FTP data connections made by us
  std::int32_t recursive;      // synchronise subdirectories too
  std::int32_t new_only;       // NEWONLY(y): only messages not retrieved before
  TextField<500> note_file;    // NOTEFILE: the message text's file
  std::int32_t password_given;  // PASSWORD came from the command line or a keyword line
  std::int32_t trace;          // a Choice: TRACE, how the bytes moved on standard error
  std::int64_t max_size;       // MAXSIZE in bytes: the largest message RETR or TOP stores; 0 when not given
  std::int32_t keep_time;      // a Choice: KEEPTIME, the other side's modification time kept (unset: yes)
  std::int32_t resume;         // a Choice: RESUME, a cut transfer continued (unset: no)
  std::int32_t if_newer;       // IFNEWER(y): HTTP asks only for a file newer than the local one
  std::int32_t mirror_delete;  // MIRRORDELETE(y): a synchronisation removes what the source no longer has
  std::int32_t dry_run;        // DRYRUN(y): a synchronisation only says what it would do
  TextField<500> exclude;      // EXCLUDE patterns, one a line (the keyword may come more than once)
  std::int32_t retries;            // RETRIES: failed attempts made again (when retries_given)
  std::int32_t retries_given;
  std::int32_t retry_wait_ms;      // RETRYWAIT: the first pause between attempts (when retry_wait_given)
  std::int32_t retry_wait_given;
  std::int32_t connect_timeout_ms;  // CONNECTTIMEOUT: one connection attempt's limit; 0: the design's
  std::int32_t silence_timeout_ms;  // TIMEOUT: a peer's longest silence; 0: the design's
  TextField<500> report_file;      // REPORT: the JSON report's file, "-" standard error
  std::int32_t checksum;           // CHECKSUM(sha256): the digest of what each transfer moves
  std::int32_t parallel;       // PARALLEL(n): sessions at once, 1 to kMaxParallel; 0 until given (one)
  TextField<500> password_command;  // PASSWORDCOMMAND: its first line of output is the password
  TextField<500> cert_file;         // CERT: the client certificate (PEM)
  TextField<500> key_file;          // KEY: its private key (PEM), else the one in CERT's file
  TextField<500> key_passphrase;    // the key's passphrase, typed or from the password command
  TextField<500> socks_proxy;       // SOCKSPROXY: host:port or a socks5:// or socks5h:// URL
  std::int32_t netrc;               // a Choice: NETRC(no) leaves the .netrc file unread
  std::int32_t proxy_none;          // PROXYHOST(none): no proxy from the environment either
  // ATTACH: the files attached to a sent message, in the order given, one a
  // line (a name never holds a line break).
  TextField<2000> attachments;
  std::int32_t auth_mechanism;  // an AuthMechanism: AUTH
  TextField<500> token_command;  // TOKENCOMMAND: prints the OAuth2 access token
  TextField<500> deliver;        // DELIVER: the delivery agent each retrieved message is piped to
};

// AUTH as the user asked for it; kAuthUnset: the protocol's designed logon
// (SMTP PLAIN or LOGIN, POP3 USER and PASS), or kAuthAuto with a
// TOKENCOMMAND.
enum AuthMechanism : std::int32_t {
  kAuthUnset = 0,
  kAuthAuto = 1,
  kAuthPlain = 2,
  kAuthLogin = 3,
  kAuthXoauth2 = 4,
  kAuthOauthbearer = 5,
};

// The sessions PARALLEL asks for: one until it is given.
inline int parallel_sessions(const CommandRecord& record) { return record.parallel > 0 ? record.parallel : 1; }

// A yes/no the profile may give a default for: kChoiceUnset until a keyword
// or the profile says.
enum Choice : std::int32_t { kChoiceUnset = 0, kChoiceNo = 1, kChoiceYes = 2 };

// TLS as the user asked for it; kTlsUnset until a keyword or the profile
// says, then the protocol's plain dialogue.
enum TlsMode : std::int32_t { kTlsUnset = 0, kTlsNo = 1, kTlsYes = 2, kTlsImplicit = 3, kTlsInvalid = 4 };

static_assert(std::is_trivially_copyable_v<CommandRecord>);

}  // namespace brimlet
