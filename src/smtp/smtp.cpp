#include "smtp/smtp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "core/routes.h"
#include "core/base64.h"
#include "core/control_file.h"
#include "core/keywords.h"
#include "core/parallel.h"
#include "core/retry_choice.h"
#include "core/sasl.h"
#include "core/tls_choice.h"
#include "mailbox/address_list.h"
#include "net/address.h"
#include "net/connect.h"
#include "net/dialogue.h"
#include "net/limits.h"
#include "net/secure.h"
#include "platform/exit_code.h"
#include "platform/file_io.h"
#include "platform/command_runner.h"
#include "platform/link_rule.h"
#include "platform/temp_file.h"
#include "platform/text_file.h"
#include "platform/unique_fd.h"
#include "smtp/address_check.h"
#include "smtp/mime_type.h"
#include "smtp/outgoing_message.h"
#include "smtp/smtp_capabilities.h"
#include "support/messages.h"
#include "support/report.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {


const char* const kMailer = "Brimlet Version 1.0c";

// A value names a file when it opens as one (`file` then holds it);
// backslashes are separators. A file behind a link another user planted is
// not opened: `refused` tells.
bool opens_as_file(const std::string& value, std::string& path, UniqueFd& file, bool& refused) {
  path = value;
  replace_all(path, '\\', '/');
  refused = false;
  file.reset();
  if (path.empty()) return false;
  const int err = open_for_reading(path, file);
  refused = err == kLinkRefused;
  struct stat st {};
  if (err != 0 || ::fstat(file.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
    file.reset();
    return false;
  }
  return true;
}

constexpr std::size_t kDataBlock = 256 * 1024;

// The EHLO name: the local address as an address literal.
std::string address_literal(const Connection& connection) {
  SocketAddress local = SocketAddress::local_of(connection.fd());
  if (local.family() == AF_INET6) {
    unsigned char v4[4];
    if (!local.ipv4_bytes(v4)) return "[IPv6:" + local.host_text() + "]";
  }
  unsigned char a[4] = {};
  if (!local.ipv4_bytes(a)) return "[127.0.0.1]";
  char text[24];
  std::snprintf(text, sizeof text, "[%d.%d.%d.%d]", a[0], a[1], a[2], a[3]);
  return text;
}

// Passes the file open on `fd` from its start to `on_chunk` in blocks
// (until it returns false); false when it could not be read to its end.
// Reads by offset, so a descriptor shared with another reader is never
// moved.
template <class F>
bool read_whole_fd(int fd, F&& on_chunk) {
  std::vector<char> block(kBulkBlock);
  for (off_t offset = 0;;) {
    ssize_t n = ::pread(fd, block.data(), block.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    offset += n;
    if (!on_chunk(std::string_view(block.data(), static_cast<std::size_t>(n)))) return true;
  }
}

// Standard input spooled once for NOTEFILE(-): every message of the run
// reads the same text (whichever of PARALLEL's senders sends it), and the
// text is read more than once.
class StdinSpool {
 public:
  static StdinSpool& run_wide() {
    static StdinSpool spool;
    return spool;
  }
  // 0, or 77 after its message when standard input cannot be read.
  int fill(const Reporter& dest) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_.valid()) return 0;
    if (failed_) return kLocalFile;
    file_ = TempFile::create_private("brimlet-stdin");
    if (!file_.valid()) {
      write_failure(dest, "Error opening local file (%s).", system_temp_dir().c_str());
      return kLocalFile;
    }
    std::vector<char> block(kBulkBlock);
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (n > 0 && write_fully(file_.fd(), block.data(), static_cast<std::size_t>(n)) != 0)) {
        write_failure(dest, "Error reading local file (%s).", "standard input");
        file_.remove();
        failed_ = true;  // what was read of it is gone: no later message gets a part
        return kLocalFile;
      }
      if (n == 0) return 0;
    }
  }
  [[nodiscard]] int fd() {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_.fd();
  }

 private:
  std::mutex mutex_;
  TempFile file_;
  bool failed_ = false;
};

// The message text: NOTEFILE's file (standard input for "-"), NOTETEXT's
// file when it names one, else NOTETEXT itself. Read more than once, in
// blocks (to choose the body's encoding, to size it, to send it), so a
// text of any size costs no memory.
class MessageText {
 public:
  // 0, or 77 after its message when NOTEFILE cannot be read.
  int open(const CommandRecord& record, const Reporter& dest, StdinSpool& spool) {
    bool refused = false;
    if (record.note_file.view() == "-") {
      if (int failed = spool.fill(dest)) return failed;
      path_ = "standard input";
      fd_.reset(::fcntl(spool.fd(), F_DUPFD_CLOEXEC, 0));
      file_ = fd_.valid();
      if (!file_) {
        write_failure(dest, "Error reading local file (%s).", path_.c_str());
        return kLocalFile;
      }
      return 0;
    }
    if (!record.note_file.empty()) {
      file_ = opens_as_file(record.note_file.str(), path_, fd_, refused);
      if (!file_ && !refused) {
        write_failure(dest, "Error opening local file (%s).", path_.c_str());
        return kLocalFile;
      }
    } else {
      file_ = opens_as_file(record.note_text.str(), path_, fd_, refused);
      if (!file_) text_ = record.note_text.str();
    }
    if (refused) {
      write_failure(dest, "%s", refused_link_message().c_str());
      return kLocalFile;
    }
    return 0;
  }
  [[nodiscard]] const std::string& path() const { return path_; }

  // Passes the whole text to `on_chunk`, which returns false to stop.
  // False when the file could not be read to its end.
  template <class F>
  bool read(F&& on_chunk) const {
    if (!file_) {
      on_chunk(std::string_view(text_));
      return true;
    }
    return read_whole_fd(fd_.get(), on_chunk);
  }

 private:
  std::string path_;
  std::string text_;
  UniqueFd fd_;
  bool file_ = false;
};

// An attached file, opened (and judged by the link rule) before anything
// connects.
struct Attachment {
  std::string path;
  std::string name;  // the last component: what the reader sees
  std::string type;  // its Content-Type
  std::uint64_t size = 0;
  UniqueFd fd;
};

// Every ATTACH file opened and typed; 0 or 77 after its message.
int open_attachments(const CommandRecord& record, const Reporter& dest, std::vector<Attachment>& out) {
  if (record.attachments.empty()) return 0;
  std::unique_ptr<MimeTypes> types;
  std::string names = record.attachments.str();
  for (std::size_t at = 0; at <= names.size();) {
    std::size_t end = names.find('\n', at);
    if (end == std::string::npos) end = names.size();
    Attachment a;
    bool refused = false;
    if (!opens_as_file(names.substr(at, end - at), a.path, a.fd, refused)) {
      if (refused)
        write_failure(dest, "%s", refused_link_message().c_str());
      else
        write_failure(dest, "Error opening local file (%s).", a.path.c_str());
      return kLocalFile;
    }
    at = end + 1;
    const std::size_t slash = a.path.rfind('/');
    a.name = slash == std::string::npos ? a.path : a.path.substr(slash + 1);
    if (has_control_but_tab(a.name) || a.name.find('\t') != std::string::npos) {
      write_failure(dest, "SMTP error: the name of the attached file %s holds a control character; the message "
                    "was not sent.", a.path.c_str());
      return kLocalFile;
    }
    struct stat st {};
    if (::fstat(a.fd.get(), &st) != 0) {
      write_failure(dest, "Error reading local file (%s).", a.path.c_str());
      return kLocalFile;
    }
    a.size = static_cast<std::uint64_t>(st.st_size);
    // The type from the first bytes, read where the file was opened.
    std::string head(64 * 1024, '\0');
    ssize_t n = ::pread(a.fd.get(), head.data(), head.size(), 0);
    if (n < 0) {
      write_failure(dest, "Error reading local file (%s).", a.path.c_str());
      return kLocalFile;
    }
    head.resize(static_cast<std::size_t>(n));
    if (!types) types = std::make_unique<MimeTypes>();
    a.type = types->of(head);
    out.push_back(std::move(a));
  }
  return 0;
}

// What the envelope and the header lines are made of, read and checked
// before anything connects: a line break in any of it would inject a line.
struct Envelope {
  std::string from;                     // MAIL FROM's address
  std::vector<std::string> addresses;   // one RCPT TO each
  bool recipient_file = false;          // TO names a file of recipients
  std::vector<std::string> recipients;  // its lines, as written
};

// The recipient file's lines that name somebody; the first line that holds
// a line break, and the first that holds another control character (0:
// none).
void read_recipient_file(int fd, Envelope& out, int& break_line, int& control_line) {
  TextReader reader(fd);
  std::string line;
  for (int number = 1; reader.next(line); ++number) {
    if (!break_line && has_line_break(line)) break_line = number;
    if (!control_line && has_control_but_tab(line)) control_line = number;
    if (trimmed(line).empty()) continue;  // a blank line names nobody
    out.recipients.push_back(line);
  }
}

// FROM, TO (or the recipient file) and SUBJECT: no line breaks, no control
// characters. 0, 77, 150, 151 or 153 after its message.
int check_header_values(const CommandRecord& record, const Reporter& dest, Envelope& out, std::string& path) {
  UniqueFd recipient_fd;
  bool refused = false;
  out.recipient_file = opens_as_file(record.mail_to.str(), path, recipient_fd, refused);
  if (refused) {
    write_failure(dest, "%s", refused_link_message().c_str());
    return kLocalFile;
  }
  int break_line = 0;
  int control_line = 0;
  if (out.recipient_file) read_recipient_file(recipient_fd.get(), out, break_line, control_line);
  auto refuse = [&](const char* what, int code) {
    write_failure(dest, "SMTP error: the %s holds a line break; the message was not sent.", what);
    return code;
  };
  // Control characters (a NUL, ESC, VT ...) would reach the header lines
  // and, through them, the reader's terminal; they are refused, not
  // encoded, so the user sees what went wrong.
  auto refuse_control = [&](const char* what, int code) {
    write_failure(dest, "SMTP error: the %s holds a control character; the message was not sent.", what);
    return code;
  };
  if (has_line_break(record.mail_from.view())) return refuse("FROM value", kSmtpMailFromRefused);
  if (!out.recipient_file && has_line_break(record.mail_to.view())) return refuse("TO value", kSmtpRcptRefused);
  if (break_line) return refuse("recipient file", kSmtpRcptRefused);
  if (has_line_break(record.subject.view())) return refuse("SUBJECT value", kSmtpMessageRefused);
  if (has_control_but_tab(record.mail_from.view())) return refuse_control("FROM value", kSmtpMailFromRefused);
  if (!out.recipient_file && has_control_but_tab(record.mail_to.view())) return refuse_control("TO value", kSmtpRcptRefused);
  if (control_line) {
    write_failure(dest, "SMTP error: line %d of the recipient file %s holds a control character; the message was "
                  "not sent.", control_line, path.c_str());
    return kSmtpRcptRefused;
  }
  if (has_control_but_tab(record.subject.view())) return refuse_control("SUBJECT value", kSmtpMessageRefused);
  return 0;
}

// Every address is one mailbox of RFC 5321 before anything is sent: text
// that is not (a blank, a ">" outside quotes) would turn into ESMTP
// parameters of MAIL FROM or RCPT TO. 0, 150 or 151 after its message.
int check_addresses(const CommandRecord& record, const Reporter& dest, Envelope& out) {
  out.from = checked_address(record.mail_from.view());
  if (out.from.empty()) {
    write_failure(dest, "SMTP error: \"%s\" holds no address; the message was not sent.", record.mail_from.c_str());
    return kSmtpMailFromRefused;
  }
  // One RCPT TO for each address: a TO value or a line of the recipient
  // file may name several, separated by commas.
  for (const std::string& list : out.recipient_file ? out.recipients : std::vector<std::string>{record.mail_to.str()}) {
    for (const std::string& mailbox : split_address_list(list)) {
      std::string address = checked_address(mailbox);
      if (address.empty()) {
        write_failure(dest, "SMTP error: \"%s\" holds no address; the message was not sent.", mailbox.c_str());
        return kSmtpRcptRefused;
      }
      out.addresses.push_back(address);
    }
  }
  if (out.addresses.empty()) {
    write_failure(dest, "SMTP error: the message names no recipient; it was not sent.");
    return kSmtpRcptRefused;
  }
  return 0;
}

// AUTH goes only over an encrypted connection: with a user id and no TLS
// nothing is sent at all. 0 or 154 after its message.
int check_login(const CommandRecord& record, const Reporter& dest) {
  const bool oauth = record.auth_mechanism == kAuthXoauth2 || record.auth_mechanism == kAuthOauthbearer;
  if (record.userid.empty()) {
    if (!record.token_command.empty() || oauth) {
      write_failure(dest, "SMTP AUTH with a token needs the user id (USERID); the message was not sent.");
      return kSmtpAuthRefused;
    }
    return 0;
  }
  if (!uses_tls(record)) {
    write_failure(dest,
                  "SMTP AUTH is never sent over an unencrypted connection: give TLS(yes) or TLS(implicit) with "
                  "the user id; the message was not sent.");
    return kSmtpAuthRefused;
  }
  if (has_line_break(record.userid.view()) || has_line_break(record.password.view())) {
    write_failure(dest, "SMTP error: the user id or password holds a line break; the message was not sent.");
    return kSmtpAuthRefused;
  }
  if (oauth && record.token_command.empty()) {
    write_failure(dest, "SMTP AUTH(%s) needs TOKENCOMMAND, the command that prints the access token; the "
                  "message was not sent.", record.auth_mechanism == kAuthXoauth2 ? "xoauth2" : "oauthbearer");
    return kSmtpAuthRefused;
  }
  return 0;
}

bool has_high_bytes(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// What one message is made of, read and checked before anything connects.
struct PreparedMessage {
  Envelope envelope;
  MessageText text;
  BodyScan scan;
  std::vector<Attachment> attachments;
  // The first address that holds UTF-8 (it needs SMTPUTF8), and whether it
  // is the sender's.
  std::string utf8_address;
  bool utf8_sender = false;
};

// The text is read once before anything is sent: its encoding is named in
// the headers. 0 or 77 after its message.
int scan_text(const CommandRecord& record, const Reporter& dest, StdinSpool& spool, PreparedMessage& m) {
  if (int failed = m.text.open(record, dest, spool)) return failed;
  if (!m.text.read([&](std::string_view chunk) {
        m.scan.feed(chunk);
        return true;
      })) {
    write_failure(dest, "Error reading local file (%s).", m.text.path().c_str());
    return kLocalFile;
  }
  m.scan.finish();
  return 0;
}

// Every check of one message, in the designed order: 0 or the refusal's
// code after its message.
int prepare_message(const CommandRecord& record, const Reporter& dest, StdinSpool& spool, PreparedMessage& m) {
  std::string path;
  if (int refused = check_header_values(record, dest, m.envelope, path)) return refused;
  if (int refused = check_addresses(record, dest, m.envelope)) return refused;
  if (int failed = scan_text(record, dest, spool, m)) return failed;
  if (int failed = open_attachments(record, dest, m.attachments)) return failed;
  if (int refused = check_login(record, dest)) return refused;
  if (has_high_bytes(m.envelope.from)) {
    m.utf8_address = m.envelope.from;
    m.utf8_sender = true;
  } else {
    for (const auto& a : m.envelope.addresses)
      if (has_high_bytes(a)) {
        m.utf8_address = a;
        break;
      }
  }
  return 0;
}

// What makes one session good for another message: the same server, the
// same way there, the same login.
bool same_session(const CommandRecord& a, const CommandRecord& b) {
  return a.host.view() == b.host.view() && a.port == b.port && a.proxy_host.view() == b.proxy_host.view() &&
         a.proxy_port == b.proxy_port && a.tls_mode == b.tls_mode && a.tls_no_verify == b.tls_no_verify &&
         a.ca_file.view() == b.ca_file.view() && a.userid.view() == b.userid.view() &&
         a.password.view() == b.password.view() && a.auth_mechanism == b.auth_mechanism &&
         a.token_command.view() == b.token_command.view() && a.socks_proxy.view() == b.socks_proxy.view() &&
         a.proxy_none == b.proxy_none && a.cert_file.view() == b.cert_file.view() &&
         a.key_file.view() == b.key_file.view();
}

// The session's course. EHLO (HELO when the server knows no EHLO and
// neither TLS nor a login is wanted), STARTTLS and EHLO again when TLS is
// asked for after the greeting, then AUTH with a user id. A failure after
// the greeting still ends the session with QUIT.
enum class Smtp { greeting, ehlo, helo, starttls, tls_ehlo, auth, done };

constexpr DialogueStep<Smtp> kLogon[] = {
    // state         command      accept     failure               next
    {Smtp::greeting, "",          "220",     kNoConnection,        Smtp::ehlo},
    {Smtp::ehlo,     "EHLO",      "250",     kSmtpHelloRefused,    Smtp::helo},
    {Smtp::helo,     "HELO",      "250",     kSmtpHelloRefused,    Smtp::starttls},
    {Smtp::starttls, "STARTTLS",  "220",     kTlsRefused,          Smtp::tls_ehlo},
    {Smtp::tls_ehlo, "EHLO",      "250",     kSmtpHelloRefused,    Smtp::auth},
    {Smtp::auth,     "AUTH",      "235",     kSmtpAuthRefused,     Smtp::done},
};

// One message's transaction on an open session.
enum class Mail { mail, rcpt, data, body, done };

constexpr DialogueStep<Mail> kTransaction[] = {
    {Mail::mail, "MAIL FROM", "250 251", kSmtpMailFromRefused, Mail::rcpt},
    {Mail::rcpt, "RCPT TO",   "250 251", kSmtpRcptRefused,     Mail::data},
    {Mail::data, "DATA",      "354",     kSmtpDataRefused,     Mail::body},
    {Mail::body, ".",         "250 251", kSmtpMessageRefused,  Mail::done},
};

template <class State>
const DialogueStep<State>& step_of(const DialogueStep<State>* table, std::size_t n, State state) {
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (table[i].state == state) return table[i];
  return table[n - 1];
}
const DialogueStep<Mail>& mail_step(Mail state) { return step_of(kTransaction, std::size(kTransaction), state); }

// A reply beyond the connection's bounds stands for a refusal with this
// text; what is left of it is never read as another reply, so nothing more
// goes to that server.
constexpr const char* kTooLongText = "the reply is longer than 1 MiB or 10000 lines";
static_assert(Connection::kReplyByteLimit == 1024 * 1024 && Connection::kReplyLineLimit == 10000);

// One session: the connection, its logon, and the messages it carries one
// transaction after another.
class SmtpSession {
 public:
  explicit SmtpSession(const CommandRecord& record)
      : record_(record), login_(!record.userid.empty()), extended_wanted_(uses_tls(record) || login_) {}

  // The connection and the logon: 0 or the first failure's code (the
  // session then is closed).
  int open(const Reporter& report) {
    dest_ = &report;
    if (uses_tls(record_)) {
      if (int failed = open_tls_client(tls_settings_of(record_), report, tls_)) return failed;
    }
    const bool proxy = !record_.proxy_host.empty();
    const std::string to = proxy ? record_.proxy_host.str() : record_.host.str();
    const int port = proxy ? record_.proxy_port : record_.port;
    const SocksProxy socks = socks_route(record_, to, port);
    if (int failed =
            connect_control(to, port, record_.host.str(), report, connection_, &socks, retry_policy_of(record_)))
      return failed;
    if (record_.tls_mode == kTlsImplicit) {
      if (int failed = start_tls(*tls_, connection_, record_.host.str(), report)) return failed;
    }
    write_progress(report, "Uploading message...");
    const int code = run_dialogue(kLogon, Smtp::greeting, Smtp::done,
                                  [&](const DialogueStep<Smtp>& step) { return speak(step); });
    if (code != 0) close();
    first_message_ = true;
    return code;
  }

  [[nodiscard]] bool usable() const { return connection_.is_open(); }
  [[nodiscard]] const CommandRecord& record() const { return record_; }

  // Ready for another message: the connection open, and a failed
  // transaction reset (RSET).
  bool ready() {
    if (!connection_.is_open()) return false;
    if (needs_reset_ && !reset()) return false;
    needs_reset_ = false;
    return true;
  }

  // One message on a ready session: 0 or its failure's code.
  int send(const CommandRecord& record, const Reporter& report, const PreparedMessage& m, ReportLine& line) {
    dest_ = &report;
    line_ = &line;
    if (!first_message_) write_progress(report, "Uploading message...");
    first_message_ = false;
    message_ = &m;
    record_message_ = &record;
    mail_sent_ = false;
    const int code = transaction();
    needs_reset_ = code != 0 && mail_sent_ && connection_.is_open();
    dest_ = nullptr;  // the record's reporter and report line are gone with its message
    line_ = nullptr;
    message_ = nullptr;
    record_message_ = nullptr;
    return code;
  }

  // QUIT and the end of the connection.
  void close() {
    if (connection_.is_open()) dialogue().exchange("quit", ReplyLimits::each(wait_ms(Wait::smtp_short)));
    connection_.close();
  }

 private:
  Dialogue dialogue() { return Dialogue(connection_, ReplyRule::coded); }
  const Reporter& dest() const { return *dest_; }

  int speak(const DialogueStep<Smtp>& step) {
    const bool tls_after_greeting = record_.tls_mode == kTlsYes;
    switch (step.state) {
      case Smtp::greeting:
        return greet(step);
      case Smtp::ehlo:
        return hello(step);
      case Smtp::helo:
        if (extended_) return 0;
        return command(step, "HELO " + local_address_text(connection_), Wait::smtp_command, true);
      case Smtp::starttls:
        return tls_after_greeting ? start_tls_step(step) : 0;
      case Smtp::tls_ehlo:
        // What the server offered in clear text counts for nothing now.
        return tls_after_greeting ? hello(step) : 0;
      case Smtp::auth:
        return login_ ? authenticate(step) : 0;
      case Smtp::done:
        break;
    }
    return 0;
  }

  // One whole reply, the first line within the wait `first`. One beyond the
  // bounds closes the connection and reads as kTooLongText.
  Reply read(Wait first) {
    ReplyLimits limits = ReplyLimits::each(wait_ms(Wait::smtp_short));
    limits.first_ms = wait_ms(first);
    Reply reply = dialogue().expect(limits);
    if (reply.status == ReplyStatus::too_long) {
      connection_.close();
      reply.lines.assign(1, kTooLongText);
      reply.status = ReplyStatus::whole;
    }
    return reply;
  }

  // `line` and its reply, the first line within the wait `first`: not_sent
  // when it did not go out.
  Reply exchange(const std::string& line, Wait first) {
    if (dialogue().send(line, wait_ms(Wait::smtp_command)) != NetStatus::ok) {
      Reply none;
      none.status = ReplyStatus::not_sent;
      return none;
    }
    return read(first);
  }

  // The greeting: 220, within the 5 minutes of RFC 5321 section 4.5.3.2.
  // Without one the connection just closes.
  int greet(const DialogueStep<Smtp>& step) {
    const Reply reply = read(Wait::smtp_command);
    if (!reply.whole()) {
      write_failure(dest(), "Host did not respond after connecting to SMTP server.");
      connection_.close();
      return step.failure;
    }
    if (!reply.is(step.accept)) {
      write_failure(dest(), "Unexpected SMTP error while connecting to server: %s", reply.first().c_str());
      return step.failure;
    }
    return 0;
  }

  // EHLO with the local address as an address literal; its reply names
  // what the server offers. A server that does not know EHLO (500, 502) is
  // greeted with HELO instead, unless TLS or a login needs EHLO.
  int hello(const DialogueStep<Smtp>& step) {
    const Reply reply = exchange("EHLO " + address_literal(connection_), Wait::smtp_command);
    if (reply.whole() && reply.is(step.accept)) {
      offered_ = SmtpCapabilities(reply.lines);
      extended_ = true;
      return 0;
    }
    if (reply.whole() && reply.is("500 502") && !extended_wanted_ && connection_.is_open()) return 0;
    write_failure(dest(), "SMTP error: %s",
                  reply.first().empty() ? "no reply from host to \"EHLO\"." : reply.first().c_str());
    return step.failure;
  }

  int start_tls_step(const DialogueStep<Smtp>& step) {
    if (!offered_.offers("STARTTLS")) return tls_refused(dest(), "SMTP", "STARTTLS is not offered");
    const Reply reply = exchange(step.name, Wait::smtp_command);
    if (!reply.whole() || !reply.is(step.accept)) return tls_refused(dest(), "SMTP", reply.first());
    return start_tls(*tls_, connection_, record_.host.str(), dest());
  }

  // The mechanism AUTH uses: the one asked for, or the strongest offered
  // that the credentials given serve (a token: OAUTHBEARER, then XOAUTH2;
  // a password: PLAIN, then LOGIN). kAuthUnset when none fits.
  std::int32_t mechanism() const {
    std::int32_t asked = record_.auth_mechanism;
    if (asked == kAuthUnset) {
      // The designed choice: PLAIN, or LOGIN when only LOGIN is offered.
      if (record_.token_command.empty())
        return offered_.offers("AUTH", "PLAIN") || !offered_.offers("AUTH", "LOGIN") ? kAuthPlain : kAuthLogin;
      asked = kAuthAuto;
    }
    if (asked != kAuthAuto) return offered_.offers("AUTH", sasl_mechanism_name(asked)) ? asked : kAuthUnset;
    const bool token = !record_.token_command.empty();
    const std::int32_t order[] = {token ? kAuthOauthbearer : kAuthPlain, token ? kAuthXoauth2 : kAuthLogin};
    for (std::int32_t m : order)
      if (offered_.offers("AUTH", sasl_mechanism_name(m))) return m;
    return kAuthUnset;
  }

  // The access token from TOKENCOMMAND; false after its message.
  bool fetch_token(std::string& token) {
    CommandOutcome out = run_secret_command(record_.token_command.str(), CommandLimits{wait_ms(Wait::secret_command)});
    if (out.status != CommandOutcome::Status::ok) {
      write_failure(dest(), "SMTP AUTH: the token command %s; the message was not sent.",
                    describe_outcome(out).c_str());
      return false;
    }
    token = std::move(out.first_line);
    if (has_line_break(token) || has_control_but_tab(token)) {
      write_failure(dest(), "SMTP AUTH: the token command printed a control character; the message was not sent.");
      return false;
    }
    return true;
  }

  // AUTH by mechanism() with the initial response (RFC 4954); an OAuth2
  // error challenge (334 and the base64 of a JSON status) is answered as
  // RFC 7628 asks, and its status is shown.
  int authenticate(const DialogueStep<Smtp>& step) {
    const std::int32_t m = mechanism();
    if (m == kAuthUnset) {
      write_failure(dest(), "SMTP AUTH refused: the server offers no mechanism for the %s given (%s).",
                    record_.token_command.empty() ? "password" : "token",
                    record_.auth_mechanism == kAuthUnset || record_.auth_mechanism == kAuthAuto
                        ? "auto"
                        : sasl_mechanism_name(record_.auth_mechanism));
      return step.failure;
    }
    std::string user = record_.userid.str();
    std::string secret;
    if (m == kAuthXoauth2 || m == kAuthOauthbearer) {
      if (!fetch_token(secret)) return step.failure;
    } else {
      secret = record_.password.str();
    }
    Reply reply;
    auto says = [&](const std::string& line, const char* accept) {
      reply = exchange(line, Wait::smtp_command);
      return reply.whole() && reply.is(accept);
    };
    bool accepted = false;
    std::string status;
    if (m == kAuthPlain) {
      std::string token = sasl_plain_response(user, secret);
      accepted = says("AUTH PLAIN " + base64_encode(token), step.accept);
      explicit_bzero(token.data(), token.size());
    } else if (m == kAuthLogin) {
      accepted = says("AUTH LOGIN", "334") && says(base64_encode(user), "334") &&
                 says(base64_encode(secret), step.accept);
    } else {
      std::string initial = oauth_initial_response(m, user, secret, record_.host.str(), record_.port);
      accepted = says(std::string("AUTH ") + sasl_mechanism_name(m) + " " + base64_encode(initial), step.accept);
      explicit_bzero(initial.data(), initial.size());
      if (!accepted && reply.whole() && reply.is("334")) {
        const std::string& first = reply.first();
        status = oauth_error_status(first.size() > 4 ? std::string_view(first).substr(4) : std::string_view());
        // XOAUTH2 wants an empty line; OAUTHBEARER the dummy %x01.
        accepted = says(std::string(oauth_error_answer(m)), step.accept);
      }
    }
    explicit_bzero(secret.data(), secret.size());
    if (accepted) return 0;
    const std::string shown = reply.first().empty() ? "no reply" : reply.first();
    if (!status.empty())
      write_failure(dest(), "SMTP AUTH refused: %s (token status %s)", shown.c_str(), status.c_str());
    else
      write_failure(dest(), "SMTP AUTH refused: %s", shown.c_str());
    return step.failure;
  }

  // A command of the transaction. A reply beginning "4" is retried, at
  // most three sends in all, unless `retry` is false.
  template <class State>
  int command(const DialogueStep<State>& step, const std::string& line, Wait first, bool retry) {
    Reply reply;
    for (int attempt = 1;; ++attempt) {
      reply = exchange(line, first);
      if (!reply.whole() || !retry || reply.first().empty() || reply.first().front() != '4' || attempt == 3) break;
    }
    return judge(step, reply);
  }

  // 0 when `reply` is one `step` accepts, else its code after its message.
  template <class State>
  int judge(const DialogueStep<State>& step, const Reply& reply) {
    if (!reply.whole()) {
      write_failure(dest(), "SMTP error: no reply from host to \"%s\".", step.name);
      return step.failure;
    }
    if (!reply.is(step.accept)) {
      write_failure(dest(), "SMTP error: %s", reply.first().c_str());
      if (!uses_tls(record_)) hint_tls_if_wanted(dest(), reply.first());
      return step.failure;
    }
    return 0;
  }

  bool reset() {
    const Reply reply = exchange("RSET", Wait::smtp_command);
    return reply.whole() && reply.is("250") && connection_.is_open();
  }

  // The message's transaction: MAIL, RCPT, DATA (in one write where the
  // server offers PIPELINING), the text and ".".
  int transaction() {
    const PreparedMessage& m = *message_;
    // 8-bit text goes as it is to a server that takes it (after HELO that
    // is not asked; RFC 6152 after EHLO), else as quoted-printable.
    encoding_ = m.scan.encoding(!extended_ || offered_.offers("8BITMIME"));
    if (!m.utf8_address.empty() && !offered_.offers("SMTPUTF8")) {
      write_failure(dest(), "SMTP error: the address %s holds UTF-8, which the server does not take (it offers "
                    "no SMTPUTF8); the message was not sent.", m.utf8_address.c_str());
      return m.utf8_sender ? kSmtpMailFromRefused : kSmtpRcptRefused;
    }
    boundary_ = m.attachments.empty() ? std::string() : make_boundary();
    headers_ = header_block();
    std::string mail = "MAIL FROM:<" + m.envelope.from + ">";
    if (extended_ && encoding_ == BodyEncoding::eight_bit) mail += " BODY=8BITMIME";
    if (!m.utf8_address.empty()) mail += " SMTPUTF8";
    if (extended_ && offered_.offers("SIZE")) {
      std::uint64_t size = 0;
      if (!message_size(size)) {
        write_failure(dest(), "Error reading local file (%s).", read_failed_.c_str());
        return kLocalFile;
      }
      const std::uint64_t limit = offered_size_limit();
      if (limit > 0 && size > limit) {
        write_failure(dest(), "SMTP error: the message is %llu bytes, more than the %llu the server takes; it "
                      "was not sent.", static_cast<unsigned long long>(size), static_cast<unsigned long long>(limit));
        return kSmtpTooLarge;
      }
      mail += " SIZE=" + std::to_string(size);
    }
    if (extended_ && offered_.offers("PIPELINING")) {
      if (int code = pipelined_envelope(mail); code != kRetryOneByOne) return code;
      // A transient refusal in the group: the envelope again, one command
      // at a time, with the designed retries.
      if (!reset()) {
        write_failure(dest(), "SMTP error: no reply from host to \"%s\".", "RSET");
        close();
        return kSmtpMailFromRefused;
      }
    }
    mail_sent_ = true;
    if (int failed = command(mail_step(Mail::mail), mail, Wait::smtp_command, true)) return failed;
    for (const auto& target : m.envelope.addresses) {
      if (int failed = command(mail_step(Mail::rcpt), "RCPT TO:<" + target + ">", Wait::smtp_command, true))
        return failed;
    }
    if (int failed = command(mail_step(Mail::data), "DATA", Wait::smtp_data, true)) return failed;
    return send_body(mail_step(Mail::body));
  }

  static constexpr int kRetryOneByOne = -1;

  // MAIL, every RCPT and DATA in one write (RFC 2920), then each reply in
  // the order of its command. The first refusal is the message's; when
  // DATA was taken all the same, the connection is closed, the one way to
  // end DATA without delivering a text. kRetryOneByOne when the refusal
  // was for now ("4") and DATA was not taken.
  int pipelined_envelope(const std::string& mail) {
    const PreparedMessage& m = *message_;
    std::vector<std::string> group;
    group.push_back(mail);
    for (const auto& target : m.envelope.addresses) group.push_back("RCPT TO:<" + target + ">");
    group.emplace_back("DATA");
    mail_sent_ = true;
    if (dialogue().send(group, wait_ms(Wait::smtp_command)) != NetStatus::ok) {
      write_failure(dest(), "SMTP error: no reply from host to \"%s\".", mail_step(Mail::mail).name);
      connection_.close();
      return kSmtpMailFromRefused;
    }
    const DialogueStep<Mail>* refused_step = nullptr;
    Reply refusal;
    for (std::size_t i = 0; i < group.size(); ++i) {
      const bool last = i + 1 == group.size();
      const DialogueStep<Mail>& step = mail_step(i == 0 ? Mail::mail : last ? Mail::data : Mail::rcpt);
      const Reply reply = read(last ? Wait::smtp_data : Wait::smtp_command);
      if (!reply.whole()) {
        const int code = refused_step ? judge(*refused_step, refusal) : judge(step, reply);
        connection_.close();
        return code;
      }
      if (!last) {
        if (!refused_step && !reply.is(step.accept)) {
          refused_step = &step;
          refusal = reply;
        }
        continue;
      }
      if (!refused_step) {
        // DATA refused for now: sent again alone, three sends in all.
        Reply data = reply;
        for (int attempt = 2; attempt <= 3 && data.whole() && !data.first().empty() && data.first().front() == '4';
             ++attempt)
          data = exchange(step.name, Wait::smtp_data);
        if (int refused = judge(step, data)) return refused;
        return send_body(mail_step(Mail::body));
      }
      if (reply.is("354")) {
        const int code = judge(*refused_step, refusal);
        connection_.close();
        return code;
      }
      const bool transient = !refusal.first().empty() && refusal.first().front() == '4';
      if (transient) return kRetryOneByOne;
      return judge(*refused_step, refusal);
    }
    return 0;
  }

  // The largest message the server announced (SIZE n), 0 for none.
  std::uint64_t offered_size_limit() const {
    const std::string n = offered_.parameter("SIZE");
    if (n.empty() || n.size() > 19 || n.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stoull(n);
  }

  std::string header_block() const {
    const PreparedMessage& m = *message_;
    const CommandRecord& r = *record_message_;
    MessageHeaders headers;
    headers.from = r.mail_from.view();
    if (m.envelope.recipient_file)
      headers.recipient_lines = &m.envelope.recipients;
    else
      headers.to = r.mail_to.view();
    headers.mailer = kMailer;
    headers.subject = r.subject.view();
    headers.date = static_cast<std::int64_t>(std::time(nullptr));
    headers.message_id = make_message_id(message_id_domain(m.envelope.from));
    headers.boundary = boundary_;
    std::string out;
    for (const auto& line : message_header_lines(headers, encoding_)) out.append(line).append("\r\n");
    out.append("\r\n");
    return out;
  }

  // The DATA text of the message (the "." line not included) through
  // `flush(out, force)`, which takes what has gathered in `out` and returns
  // false to stop. With `count_only` attachments are not read: their size
  // is known. False when a file could not be read (read_failed_ names it)
  // or flush stopped (sent_ false).
  template <class Flush>
  bool write_message(Flush&& flush, bool count_only, std::uint64_t& counted) {
    const PreparedMessage& m = *message_;
    std::string out = headers_;
    sent_ = true;
    auto text_part = [&] {
      BodyEncoder body(encoding_);
      const bool read = m.text.read([&](std::string_view chunk) {
        body.feed(chunk, out);
        sent_ = flush(out, false);
        return sent_;
      });
      body.finish(out);
      if (!read) read_failed_ = m.text.path();
      return read;
    };
    if (boundary_.empty()) {
      if (!text_part()) return false;
      return sent_ && flush(out, true);
    }
    const std::string delimiter = "--" + boundary_ + "\r\n";
    out.append("This is a message in MIME format.\r\n\r\n").append(delimiter);
    for (const auto& line : text_part_header_lines(encoding_)) out.append(line).append("\r\n");
    out.append("\r\n");
    if (!text_part() || !sent_) return false;
    // The line end before a delimiter belongs to it: the text keeps its own.
    out.append("\r\n");
    for (const Attachment& a : m.attachments) {
      out.append(delimiter);
      for (const auto& line : attachment_header_lines(a.type, a.name)) out.append(line).append("\r\n");
      out.append("\r\n");
      if (count_only) {
        counted += Base64Lines::encoded_size(a.size);
        continue;
      }
      Base64Lines base64;
      const bool read = read_whole_fd(a.fd.get(), [&](std::string_view chunk) {
        base64.feed(chunk, out);
        sent_ = flush(out, false);
        return sent_;
      });
      if (!read) {
        read_failed_ = a.path;
        return false;
      }
      if (!sent_) return false;
      base64.finish(out);
    }
    out.append("--" + boundary_ + "--\r\n");
    return flush(out, true);
  }

  // The size SIZE= names: every byte of the DATA text, "." line excluded.
  bool message_size(std::uint64_t& size) {
    size = 0;
    return write_message(
        [&](std::string& out, bool force) {
          if (force || out.size() >= kDataBlock) {
            size += out.size();
            out.clear();
          }
          return true;
        },
        true, size);
  }

  // The header lines and the text, then "." and its reply. Every line of
  // the text ends CR LF on the wire, whatever ended it in the text: a bare
  // CR or LF could be read as the end of the text by one server and not by
  // the next.
  int send_body(const DialogueStep<Mail>& step) {
    std::uint64_t unused = 0;
    bool ended = false;
    const bool whole = write_message(
        [&](std::string& out, bool force) {
          // The "." goes in the text's last write: alone it would wait for
          // the server's delayed acknowledgement of the text.
          if (force && read_failed_.empty()) {
            out.append(".\r\n");
            ended = true;
          }
          if (out.empty() || (!force && out.size() < kDataBlock)) return true;
          // The message as it goes on the wire is what the report counts.
          line_->pass(out.data(), out.size());
          const bool ok = connection_.write_all(out, wait_ms(Wait::smtp_data)) == NetStatus::ok;
          out.clear();
          return ok;
        },
        false, unused);
    if (!whole && !read_failed_.empty()) {
      // The text cannot be ended as the user wrote it: without its "." the
      // server drops the transaction.
      write_failure(dest(), "Error reading local file (%s).", read_failed_.c_str());
      read_failed_.clear();
      connection_.close();
      return kLocalFile;
    }
    write_progress(dest(), "Sending message...");
    if (!sent_ || !ended) {
      write_failure(dest(), "SMTP error: no reply from host to \"%s\".", step.name);
      connection_.close();
      return step.failure;
    }
    // A 4xx after the text ends the transaction; sending "." again would
    // only be an unknown command.
    if (int failed = judge(step, read(Wait::smtp_end_of_data))) return failed;
    write_progress(dest(), "Message was sent successfully.");
    return 0;
  }

  const CommandRecord record_;  // what the session was opened for
  const bool login_;
  const bool extended_wanted_;  // TLS or a login: EHLO or nothing
  const Reporter* dest_ = nullptr;
  ReportLine* line_ = nullptr;  // the report's line of the message under way
  std::unique_ptr<TlsClient> tls_;  // outlives the connection it secures
  Connection connection_;
  SmtpCapabilities offered_;
  bool extended_ = false;  // EHLO was taken
  bool first_message_ = true;
  bool needs_reset_ = false;
  // The message under way.
  const PreparedMessage* message_ = nullptr;
  const CommandRecord* record_message_ = nullptr;
  BodyEncoding encoding_ = BodyEncoding::seven_bit;
  std::string boundary_;
  std::string headers_;
  std::string read_failed_;
  bool sent_ = true;
  bool mail_sent_ = false;  // the transaction began: a failure needs RSET
};

}  // namespace

std::string local_address_text(const Connection& connection) {
  unsigned char a[4] = {};
  const SocketAddress local = SocketAddress::local_of(connection.fd());
  // The designed form names an IPv4 address; over IPv6 the address literal
  // of RFC 5321 ("[IPv6:...]") stands in for it.
  if (!local.ipv4_bytes(a)) return local.empty() ? std::string() : "[IPv6:" + local.host_text() + "]";
  char text[20];
  std::snprintf(text, sizeof text, "%03d.%03d.%03d.%03d", a[0], a[1], a[2], a[3]);
  return text;
}

struct SmtpSender::State {
  std::unique_ptr<SmtpSession> session;
};

SmtpSender::SmtpSender() : state_(std::make_unique<State>()) {}
SmtpSender::~SmtpSender() { close(); }

void SmtpSender::close() {
  if (state_->session) state_->session->close();
  state_->session.reset();
}

bool SmtpSender::usable() const { return state_->session && state_->session->usable(); }

int SmtpSender::send(CommandRecord& record, const Reporter& report) {
  ReportLine line(report, "send", record.host.str());
  line.set_remote(record.mail_to.str());
  line.set_local(!record.note_file.empty() ? record.note_file.str() : std::string());
  PreparedMessage message;
  if (int refused = prepare_message(record, report, StdinSpool::run_wide(), message)) return line.finish(refused);
  auto& session = state_->session;
  if (session && (!same_session(session->record(), record) || !session->ready())) close();
  if (!session) {
    auto opened = std::make_unique<SmtpSession>(record);
    if (int failed = opened->open(report)) return line.finish(failed);
    session = std::move(opened);
  }
  return line.finish(session->send(record, report, message, line));
}

int smtp_send_message(CommandRecord& record) { return smtp_send_message(record, Reporter(record.message_file.view())); }

int smtp_send_message(CommandRecord& record, const Reporter& dest) {
  SmtpSender sender;
  const int code = sender.send(record, dest);
  sender.close();
  return code;
}

namespace {

// A record's copy of the run's record: its recipient and keywords. Its
// refusal, if any, is said.
int record_copy(const CommandRecord& record, const Reporter& report, const ControlRecord& fields,
                const std::string& line, CommandRecord& copy) {
  copy = record;
  Refusal refusal = assign_value(copy.mail_to, fields.first, "TO");
  if (!refusal) refusal = apply_record_keywords(copy, fields.rest);
  if (refusal) return report_refused_record(report, refusal, line);
  return 0;
}

int send_record(SmtpSender& sender, const CommandRecord& record, const Reporter& report, int number,
                CommandRecord& copy) {
  // The record's failure messages say which recipient failed.
  const Reporter record_report = report.for_record(copy.message_file.view(), copy.mail_to.view());
  write_message(record_report, "Sending Message [%d of %d]...%s", number, record.record_count,
                copy.mail_to.c_str());
  return sender.send(copy, record_report);
}

// PARALLEL(n): the records read and their logons completed first, in the
// file's order (a prompt asks one thing at a time), then the messages over
// n senders taking the next record from one queue.
int send_records_in_parallel(CommandRecord& record, RecordLogins& logins, const Reporter& report) {
  std::vector<QueuedRecord> records;
  if (int failed = read_control_records(record, report, "to:", RecordForm::recipient, true, records)) return failed;
  struct Login {
    int code = 0;  // the record's refusal, or 0
    std::string userid, password;
  };
  std::vector<Login> logins_of(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const QueuedRecord& r = records[i];
    if (!r.well_formed) {
      logins_of[i].code = kRefused;  // said as it was read
      continue;
    }
    CommandRecord copy;
    logins_of[i].code = record_copy(record, report, r.fields, r.line, copy);
    if (logins_of[i].code == 0) logins_of[i].code = logins.complete(copy, r.fields.rest);
    logins_of[i].userid = copy.userid.str();
    logins_of[i].password = copy.password.str();
  }
  const Reporter base = report.without_progress();
  ParallelPlan<SmtpSender> plan;
  plan.workers = parallel_sessions(record);
  plan.open = [](int) { return std::make_unique<SmtpSender>(); };
  plan.run = [&](SmtpSender& sender, std::size_t i) {
    const Login& login = logins_of[i];
    if (login.code != 0) return login.code;
    // Made again from the record (what the first pass said stays said):
    // a whole record for each of thousands would cost megabytes.
    CommandRecord copy = record;
    if (assign_value(copy.mail_to, records[i].fields.first, "TO") ||
        apply_record_keywords(copy, records[i].fields.rest))
      return static_cast<int>(kRefused);
    copy.userid.set(login.userid);
    copy.password.set(login.password);
    return send_record(sender, record, base, records[i].number, copy);
  };
  SmtpSender first;
  return first_failure(run_parallel(first, records.size(), plan));
}

}  // namespace

int email_send(CommandRecord& record, RecordLogins& logins, const Reporter& report) {
  if (record.control_file.empty()) return smtp_send_message(record, report);
  if (parallel_sessions(record) > 1) return send_records_in_parallel(record, logins, report);
  SmtpSender sender;
  // The run ends with its first failure, 0 when every message was sent.
  return run_control_records(record, report, "to:", RecordForm::recipient, true,
                             [&](int number, const ControlRecord& fields, const std::string& line) {
                               CommandRecord copy;
                               if (int refused = record_copy(record, report, fields, line, copy)) return refused;
                               if (int failed = logins.complete(copy, fields.rest)) return failed;
                               return send_record(sender, record, report, number, copy);
                             });
}

}  // namespace brimlet
