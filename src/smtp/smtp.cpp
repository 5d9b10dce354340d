#include "smtp/smtp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "core/routes.h"
#include "core/base64.h"
#include "core/control_file.h"
#include "core/parallel.h"
#include "core/keywords.h"
#include "core/retry_choice.h"
#include "core/tls_choice.h"
#include "mailbox/address_list.h"
#include "net/address.h"
#include "net/connect.h"
#include "net/dialogue.h"
#include "net/limits.h"
#include "net/secure.h"
#include "platform/exit_code.h"
#include "platform/file_io.h"
#include "platform/link_rule.h"
#include "platform/text_file.h"
#include "platform/unique_fd.h"
#include "smtp/address_check.h"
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

// The message text: NOTEFILE's file, NOTETEXT's file when it names one,
// else NOTETEXT itself. Read twice, in blocks (once to choose the body's
// encoding, once to send it), so a text of any size costs no memory.
class MessageText {
 public:
  // 0, or 77 after its message when NOTEFILE cannot be read.
  int open(const CommandRecord& record, const Reporter& dest) {
    bool refused = false;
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
    // The file that was opened (and judged), from its start each time.
    ::lseek(fd_.get(), 0, SEEK_SET);
    std::vector<char> block(kBulkBlock);
    for (;;) {
      ssize_t n = ::read(fd_.get(), block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      if (!on_chunk(std::string_view(block.data(), static_cast<std::size_t>(n)))) return true;
    }
  }

 private:
  std::string path_;
  std::string text_;
  UniqueFd fd_;
  bool file_ = false;
};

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
  if (record.userid.empty()) return 0;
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
  return 0;
}

// The text is read once before anything is sent: its encoding is named in
// the headers. 0 or 77 after its message.
int scan_text(const CommandRecord& record, const Reporter& dest, MessageText& text, BodyScan& scan) {
  if (int failed = text.open(record, dest)) return failed;
  if (!text.read([&](std::string_view chunk) {
        scan.feed(chunk);
        return true;
      })) {
    write_failure(dest, "Error reading local file (%s).", text.path().c_str());
    return kLocalFile;
  }
  scan.finish();
  return 0;
}

// The session's course. EHLO (with STARTTLS and EHLO again when TLS is
// asked for after the greeting, then AUTH with a user id) where TLS or a
// login is wanted, else HELO. A failure after the greeting still ends the
// session with QUIT.
enum class Smtp { greeting, ehlo, starttls, tls_ehlo, auth, helo, mail, rcpt, data, body, done };

constexpr DialogueStep<Smtp> kSession[] = {
    // state         command      accept     failure               next
    {Smtp::greeting, "",          "220",     kNoConnection,        Smtp::ehlo},
    {Smtp::ehlo,     "EHLO",      "250",     kSmtpHelloRefused,    Smtp::starttls},
    {Smtp::starttls, "STARTTLS",  "220",     kTlsRefused,          Smtp::tls_ehlo},
    {Smtp::tls_ehlo, "EHLO",      "250",     kSmtpHelloRefused,    Smtp::auth},
    {Smtp::auth,     "AUTH",      "235",     kSmtpAuthRefused,     Smtp::helo},
    {Smtp::helo,     "HELO",      "250",     kSmtpHelloRefused,    Smtp::mail},
    {Smtp::mail,     "MAIL FROM", "250 251", kSmtpMailFromRefused, Smtp::rcpt},
    {Smtp::rcpt,     "RCPT TO",   "250 251", kSmtpRcptRefused,     Smtp::data},
    {Smtp::data,     "DATA",      "354",     kSmtpDataRefused,     Smtp::body},
    {Smtp::body,     ".",         "250 251", kSmtpMessageRefused,  Smtp::done},
};

// A reply beyond the connection's bounds stands for a refusal with this
// text; what is left of it is never read as another reply, so nothing more
// goes to that server.
constexpr const char* kTooLongText = "the reply is longer than 1 MiB or 10000 lines";
static_assert(Connection::kReplyByteLimit == 1024 * 1024 && Connection::kReplyLineLimit == 10000);

// One message's session over its own connection.
class SmtpSession {
 public:
  SmtpSession(CommandRecord& record, const Reporter& report, const Envelope& envelope, const MessageText& text,
              const BodyScan& scan, ReportLine& line)
      : line_(line),
        record_(record),
        dest_(report),
        envelope_(envelope),
        text_(text),
        scan_(scan),
        extended_(uses_tls(record) || !record.userid.empty()) {}

  // The connection, the dialogue and QUIT. 0 or the first failure's code.
  int run() {
    if (uses_tls(record_)) {
      if (int failed = open_tls_client(tls_settings_of(record_), dest_, tls_)) return failed;
    }
    const bool proxy = !record_.proxy_host.empty();
    const std::string to = proxy ? record_.proxy_host.str() : record_.host.str();
    const int port = proxy ? record_.proxy_port : record_.port;
    const SocksProxy socks = socks_route(record_, to, port);
    if (int failed =
            connect_control(to, port, record_.host.str(), dest_, connection_, &socks, retry_policy_of(record_)))
      return failed;
    if (record_.tls_mode == kTlsImplicit) {
      if (int failed = start_tls(*tls_, connection_, record_.host.str(), dest_)) return failed;
    }
    write_progress(dest_, "Uploading message...");
    const int code = run_dialogue(kSession, Smtp::greeting, Smtp::done,
                                  [&](const DialogueStep<Smtp>& step) { return speak(step); });
    dialogue().exchange("quit", ReplyLimits::each(wait_ms(Wait::smtp_short)));
    connection_.close();
    return code;
  }

 private:
  Dialogue dialogue() { return Dialogue(connection_, ReplyRule::coded); }

  int speak(const DialogueStep<Smtp>& step) {
    const bool tls_after_greeting = extended_ && record_.tls_mode == kTlsYes;
    switch (step.state) {
      case Smtp::greeting:
        return greet(step);
      case Smtp::ehlo:
        return extended_ ? hello(step) : 0;
      case Smtp::starttls:
        return tls_after_greeting ? start_tls_step(step) : 0;
      case Smtp::tls_ehlo:
        // What the server offered in clear text counts for nothing now.
        return tls_after_greeting ? hello(step) : 0;
      case Smtp::auth:
        return extended_ && !record_.userid.empty() ? authenticate(step) : 0;
      case Smtp::helo:
        return extended_ ? 0 : command(step, "HELO " + local_address_text(connection_), Wait::smtp_command, true);
      case Smtp::mail:
        return command(step, mail_from(), Wait::smtp_command, true);
      case Smtp::rcpt:
        for (const auto& target : envelope_.addresses) {
          if (int failed = command(step, "RCPT TO:<" + target + ">", Wait::smtp_command, true)) return failed;
        }
        return 0;
      case Smtp::data:
        return command(step, "DATA", Wait::smtp_data, true);
      case Smtp::body:
        return send_body(step);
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
      write_failure(dest_, "Host did not respond after connecting to SMTP server.");
      connection_.close();
      return step.failure;
    }
    if (!reply.is(step.accept)) {
      write_failure(dest_, "Unexpected SMTP error while connecting to server: %s", reply.first().c_str());
      return step.failure;
    }
    return 0;
  }

  // EHLO with the local address as an address literal; its reply names
  // what the server offers.
  int hello(const DialogueStep<Smtp>& step) {
    const Reply reply = exchange("EHLO " + address_literal(connection_), Wait::smtp_command);
    if (reply.whole() && reply.is(step.accept)) {
      offered_ = SmtpCapabilities(reply.lines);
      return 0;
    }
    write_failure(dest_, "SMTP error: %s",
                  reply.first().empty() ? "no reply from host to \"EHLO\"." : reply.first().c_str());
    return step.failure;
  }

  int start_tls_step(const DialogueStep<Smtp>& step) {
    if (!offered_.offers("STARTTLS")) return tls_refused(dest_, "SMTP", "STARTTLS is not offered");
    const Reply reply = exchange(step.name, Wait::smtp_command);
    if (!reply.whole() || !reply.is(step.accept)) return tls_refused(dest_, "SMTP", reply.first());
    return start_tls(*tls_, connection_, record_.host.str(), dest_);
  }

  // AUTH PLAIN, or LOGIN when only LOGIN is offered.
  int authenticate(const DialogueStep<Smtp>& step) {
    std::string user = record_.userid.str();
    std::string password = record_.password.str();
    Reply reply;
    auto says = [&](const std::string& line, const char* accept) {
      reply = exchange(line, Wait::smtp_command);
      return reply.whole() && reply.is(accept);
    };
    bool accepted = false;
    if (offered_.offers("AUTH", "PLAIN") || !offered_.offers("AUTH", "LOGIN")) {
      std::string token;
      token.push_back('\0');
      token += user;
      token.push_back('\0');
      token += password;
      accepted = says("AUTH PLAIN " + base64_encode(token), step.accept);
    } else {
      accepted = says("AUTH LOGIN", "334") && says(base64_encode(user), "334") &&
                 says(base64_encode(password), step.accept);
    }
    if (accepted) return 0;
    write_failure(dest_, "SMTP AUTH refused: %s", reply.first().empty() ? "no reply" : reply.first().c_str());
    return step.failure;
  }

  // A command of the transaction. A reply beginning "4" is retried, at
  // most three sends in all, unless `retry` is false.
  int command(const DialogueStep<Smtp>& step, const std::string& line, Wait first, bool retry) {
    Reply reply;
    for (int attempt = 1;; ++attempt) {
      reply = exchange(line, first);
      if (!reply.whole() || !retry || reply.first().empty() || reply.first().front() != '4' || attempt == 3) break;
    }
    if (!reply.whole()) {
      write_failure(dest_, "SMTP error: no reply from host to \"%s\".", step.name);
      return step.failure;
    }
    if (!reply.is(step.accept)) {
      write_failure(dest_, "SMTP error: %s", reply.first().c_str());
      if (!uses_tls(record_)) hint_tls_if_wanted(dest_, reply.first());
      return step.failure;
    }
    return 0;
  }

  // 8-bit text goes as it is to a server that takes it (after HELO that is
  // not asked; RFC 6152 after EHLO), else as quoted-printable.
  std::string mail_from() {
    encoding_ = scan_.encoding(!extended_ || offered_.offers("8BITMIME"));
    std::string mail = "MAIL FROM:<" + envelope_.from + ">";
    if (extended_ && encoding_ == BodyEncoding::eight_bit) mail += " BODY=8BITMIME";
    return mail;
  }

  std::string header_block() const {
    MessageHeaders headers;
    headers.from = record_.mail_from.view();
    if (envelope_.recipient_file)
      headers.recipient_lines = &envelope_.recipients;
    else
      headers.to = record_.mail_to.view();
    headers.mailer = kMailer;
    headers.subject = record_.subject.view();
    headers.date = static_cast<std::int64_t>(std::time(nullptr));
    headers.message_id = make_message_id(message_id_domain(envelope_.from));
    std::string out;
    for (const auto& line : message_header_lines(headers, encoding_)) out.append(line).append("\r\n");
    out.append("\r\n");
    return out;
  }

  // Sends what has gathered once it is a large block (or at the end).
  bool flush_data(std::string& out, bool force) {
    if (out.empty() || (!force && out.size() < kDataBlock)) return true;
    // The message as it goes on the wire is what the report counts.
    line_.pass(out.data(), out.size());
    bool ok = connection_.write_all(out, wait_ms(Wait::smtp_data)) == NetStatus::ok;
    out.clear();
    return ok;
  }

  // The header lines and the text, then "." and its reply. Every line of
  // the text ends CR LF on the wire, whatever ended it in the text: a bare
  // CR or LF could be read as the end of the text by one server and not by
  // the next.
  int send_body(const DialogueStep<Smtp>& step) {
    std::string out = header_block();
    BodyEncoder body(encoding_);
    bool sent = true;
    const bool read = text_.read([&](std::string_view chunk) {
      body.feed(chunk, out);
      sent = flush_data(out, false);
      return sent;
    });
    body.finish(out);
    if (sent) sent = flush_data(out, true);
    if (!read) {
      // The text cannot be ended as the user wrote it: without its "." the
      // server drops the transaction.
      write_failure(dest_, "Error reading local file (%s).", text_.path().c_str());
      connection_.close();
      return kLocalFile;
    }
    write_progress(dest_, "Sending message...");
    if (!sent) {
      write_failure(dest_, "SMTP error: no reply from host to \"%s\".", step.name);
      return step.failure;
    }
    // A 4xx after the text ends the transaction; sending "." again would
    // only be an unknown command.
    if (int failed = command(step, step.name, Wait::smtp_end_of_data, false)) return failed;
    write_progress(dest_, "Message was sent successfully.");
    return 0;
  }

  ReportLine& line_;
  CommandRecord& record_;
  const Reporter& dest_;
  const Envelope& envelope_;
  const MessageText& text_;
  const BodyScan& scan_;
  const bool extended_;  // EHLO, not HELO
  std::unique_ptr<TlsClient> tls_;  // outlives the connection it secures
  Connection connection_;
  SmtpCapabilities offered_;
  BodyEncoding encoding_ = BodyEncoding::seven_bit;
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

int smtp_send_message(CommandRecord& record) { return smtp_send_message(record, Reporter(record.message_file.view())); }

namespace {

int send_message(CommandRecord& record, const Reporter& dest, ReportLine& line) {
  Envelope envelope;
  std::string path;
  if (int refused = check_header_values(record, dest, envelope, path)) return refused;
  if (int refused = check_addresses(record, dest, envelope)) return refused;
  MessageText text;
  BodyScan scan;
  if (int failed = scan_text(record, dest, text, scan)) return failed;
  if (int refused = check_login(record, dest)) return refused;
  SmtpSession session(record, dest, envelope, text, scan, line);
  return session.run();
}

}  // namespace

int smtp_send_message(CommandRecord& record, const Reporter& dest) {
  ReportLine line(dest, "send", record.host.str());
  line.set_remote(record.mail_to.str());
  line.set_local(!record.note_file.empty() ? record.note_file.str() : std::string());
  return line.finish(send_message(record, dest, line));
}

int SmtpSender::send(CommandRecord& message, const Reporter& report) { return smtp_send_message(message, report); }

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
