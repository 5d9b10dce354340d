#include "smtp/smtp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "core/base64.h"
#include "core/control_file.h"
#include "core/keywords.h"
#include "core/tls_choice.h"
#include "mailbox/address_list.h"
#include "net/address.h"
#include "net/connect.h"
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
#include "support/text_utils.h"

namespace brimlet {

namespace {

constexpr int kShortSeconds = 15;
// Reply limits of RFC 5321 section 4.5.3.2.
constexpr int kCommandSeconds = 300;
constexpr int kDataSeconds = 120;
constexpr int kEndOfDataSeconds = 600;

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

// A reply beyond the connection's bounds stands for a refusal with this
// text; what is left of it is never read as another reply, so nothing more
// goes to that server.
bool too_long(Connection& connection, LineResult r, std::string& first) {
  if (r != LineResult::too_long) return false;
  static_assert(Connection::kReplyByteLimit == 1024 * 1024 && Connection::kReplyLineLimit == 10000);
  first = "the reply is longer than 1 MiB or 10000 lines";
  connection.close();
  return true;
}

// One whole reply; `first` is its first line, the one a message shows.
bool read_whole_reply(Connection& connection, int first_seconds, std::string& first) {
  Reply reply;
  LineResult r = connection.read_reply(reply, scaled_ms(first_seconds * 1000), scaled_ms(kShortSeconds * 1000));
  first = reply.lines.empty() ? std::string() : reply.lines.front();
  return too_long(connection, r, first) || r == LineResult::line;
}

bool accepted(const std::string& reply) { return reply.compare(0, 3, "250") == 0 || reply.compare(0, 3, "251") == 0; }

// Judges one reply; 0 when accepted, else `code` after its message.
int judge(const CommandRecord& record, const Reporter& dest, bool got, const std::string& reply, bool ok,
          const char* name, int code) {
  if (!got) {
    write_failure(dest, "SMTP error: no reply from host to \"%s\".", name);
    return code;
  }
  if (!ok) {
    write_failure(dest, "SMTP error: %s", reply.c_str());
    if (!uses_tls(record)) hint_tls_if_wanted(dest, reply);
    return code;
  }
  return 0;
}

// Sends what has gathered once it is a large block (or at the end).
bool flush_data(Connection& connection, std::string& out, bool force) {
  if (out.empty() || (!force && out.size() < kDataBlock)) return true;
  bool ok = connection.write_all(out, scaled_ms(kDataSeconds * 1000)) == NetStatus::ok;
  out.clear();
  return ok;
}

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

// EHLO with its whole reply; `lines` are its lines.
bool ehlo(Connection& connection, std::vector<std::string>& lines, std::string& first) {
  lines.clear();
  if (connection.send_command("EHLO " + address_literal(connection), scaled_ms(kCommandSeconds * 1000)) !=
      NetStatus::ok)
    return false;
  Reply reply;
  LineResult r =
      connection.read_reply(reply, scaled_ms(kCommandSeconds * 1000), scaled_ms(kShortSeconds * 1000));
  first = reply.lines.empty() ? std::string() : reply.lines.front();
  if (too_long(connection, r, first)) return true;
  if (r != LineResult::line) return false;
  lines = reply.lines;
  return true;
}

std::string base64_of(std::string text) { return base64_encode(text); }

// AUTH PLAIN, or LOGIN when only LOGIN is offered. 0 or 154.
int authenticate_with(const CommandRecord& record, const Reporter& dest, Connection& connection,
                      const SmtpCapabilities& offered) {
  const int limit = scaled_ms(kCommandSeconds * 1000);
  std::string reply;
  auto read = [&] { return read_whole_reply(connection, kCommandSeconds, reply); };
  auto refused = [&] {
    write_failure(dest, "SMTP AUTH refused: %s", reply.empty() ? "no reply" : reply.c_str());
    return kSmtpAuthRefused;
  };
  const std::string user = record.userid.str();
  const std::string password = record.password.str();
  if (offered.offers("AUTH", "PLAIN") || !offered.offers("AUTH", "LOGIN")) {
    std::string token;
    token.push_back('\0');
    token += user;
    token.push_back('\0');
    token += password;
    if (connection.send_command("AUTH PLAIN " + base64_of(token), limit) != NetStatus::ok || !read()) return refused();
    return reply.compare(0, 3, "235") == 0 ? 0 : refused();
  }
  if (connection.send_command("AUTH LOGIN", limit) != NetStatus::ok || !read() || reply.compare(0, 3, "334") != 0)
    return refused();
  if (connection.send_command(base64_of(user), limit) != NetStatus::ok || !read() || reply.compare(0, 3, "334") != 0)
    return refused();
  if (connection.send_command(base64_of(password), limit) != NetStatus::ok || !read()) return refused();
  return reply.compare(0, 3, "235") == 0 ? 0 : refused();
}

// EHLO, STARTTLS and EHLO again when TLS is asked for after the greeting,
// then AUTH when a user id is given. 0 or the failure's code.
int extended_hello(const CommandRecord& record, const Reporter& dest, TlsClient& tls, Connection& connection,
                   SmtpCapabilities& offered) {
  std::vector<std::string> lines;
  std::string first;
  auto hello = [&]() -> int {
    if (ehlo(connection, lines, first) && first.compare(0, 3, "250") == 0) {
      offered = SmtpCapabilities(lines);
      return 0;
    }
    write_failure(dest, "SMTP error: %s", first.empty() ? "no reply from host to \"EHLO\"." : first.c_str());
    return kSmtpHelloRefused;
  };
  if (int failed = hello()) return failed;
  if (record.tls_mode == kTlsYes) {
    if (!offered.offers("STARTTLS")) return tls_refused(dest, "SMTP", "STARTTLS is not offered");
    std::string reply;
    if (connection.send_command("STARTTLS", scaled_ms(kCommandSeconds * 1000)) != NetStatus::ok ||
        !read_whole_reply(connection, kCommandSeconds, reply) || reply.compare(0, 3, "220") != 0)
      return tls_refused(dest, "SMTP", reply);
    if (int failed = start_tls(tls, connection, record.host.str(), dest)) return failed;
    // What the server offered in clear text counts for nothing now.
    if (int failed = hello()) return failed;
  }
  if (!record.userid.empty()) return authenticate_with(record, dest, connection, offered);
  return 0;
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

bool smtp_command(Connection& connection, const std::string& command, int limit_seconds, bool retry,
                  std::string& reply) {
  for (int attempt = 1;; ++attempt) {
    reply.clear();
    if (connection.send_command(command, scaled_ms(kCommandSeconds * 1000)) != NetStatus::ok) return false;
    if (!read_whole_reply(connection, limit_seconds, reply)) {
      reply.clear();
      return false;
    }
    if (!retry || reply.empty() || reply.front() != '4' || attempt == 3) return true;
  }
}

int smtp_connect(CommandRecord& record, const Reporter& report, Connection& connection) {
  const bool proxy = !record.proxy_host.empty();
  return connect_control(proxy ? record.proxy_host.str() : record.host.str(), proxy ? record.proxy_port : record.port,
                         record.host.str(), report, connection);
}

int smtp_send_message(CommandRecord& record) { return smtp_send_message(record, Reporter(record.message_file.view())); }

int smtp_send_message(CommandRecord& record, const Reporter& dest) {

  // Everything that goes into a command or header line is read and checked
  // before the connection: a line break in it would inject a line.
  std::string path;
  UniqueFd recipient_fd;
  bool refused = false;
  bool recipient_file = opens_as_file(record.mail_to.str(), path, recipient_fd, refused);
  if (refused) {
    write_failure(dest, "%s", refused_link_message().c_str());
    return kLocalFile;
  }
  std::vector<std::string> recipients;  // the recipient file's lines, as written
  int break_line = 0;                   // the first line that holds a line break
  int control_line = 0;                 // ... or another control character
  if (recipient_file) {
    TextReader reader(recipient_fd.get());
    std::string line;
    for (int number = 1; reader.next(line); ++number) {
      if (!break_line && has_line_break(line)) break_line = number;
      if (!control_line && has_control_but_tab(line)) control_line = number;
      if (trimmed(line).empty()) continue;  // a blank line names nobody
      recipients.push_back(line);
    }
  }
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
  if (!recipient_file && has_line_break(record.mail_to.view())) return refuse("TO value", kSmtpRcptRefused);
  if (break_line) return refuse("recipient file", kSmtpRcptRefused);
  if (has_line_break(record.subject.view())) return refuse("SUBJECT value", kSmtpMessageRefused);
  if (has_control_but_tab(record.mail_from.view())) return refuse_control("FROM value", kSmtpMailFromRefused);
  if (!recipient_file && has_control_but_tab(record.mail_to.view())) return refuse_control("TO value", kSmtpRcptRefused);
  if (control_line) {
    write_failure(dest, "SMTP error: line %d of the recipient file %s holds a control character; the message was "
                  "not sent.", control_line, path.c_str());
    return kSmtpRcptRefused;
  }
  if (has_control_but_tab(record.subject.view())) return refuse_control("SUBJECT value", kSmtpMessageRefused);

  // Every address is one mailbox of RFC 5321 before anything is sent: text
  // that is not (a blank, a ">" outside quotes) would turn into ESMTP
  // parameters of MAIL FROM or RCPT TO.
  const std::string from = checked_address(record.mail_from.view());
  if (from.empty()) {
    write_failure(dest, "SMTP error: \"%s\" holds no address; the message was not sent.", record.mail_from.c_str());
    return kSmtpMailFromRefused;
  }
  // One RCPT TO for each address: a TO value or a line of the recipient
  // file may name several, separated by commas.
  std::vector<std::string> addresses;
  for (const std::string& list : recipient_file ? recipients : std::vector<std::string>{record.mail_to.str()}) {
    for (const std::string& mailbox : split_address_list(list)) {
      std::string address = checked_address(mailbox);
      if (address.empty()) {
        write_failure(dest, "SMTP error: \"%s\" holds no address; the message was not sent.", mailbox.c_str());
        return kSmtpRcptRefused;
      }
      addresses.push_back(address);
    }
  }
  if (addresses.empty()) {
    write_failure(dest, "SMTP error: the message names no recipient; it was not sent.");
    return kSmtpRcptRefused;
  }

  // The text is read once before anything is sent: its encoding is named
  // in the headers.
  MessageText text;
  if (int failed = text.open(record, dest)) return failed;
  BodyScan scan;
  if (!text.read([&](std::string_view chunk) {
        scan.feed(chunk);
        return true;
      })) {
    write_failure(dest, "Error reading local file (%s).", text.path().c_str());
    return kLocalFile;
  }
  scan.finish();

  // AUTH goes only over an encrypted connection: with a user id and no TLS
  // nothing is sent at all.
  const bool secure = uses_tls(record);
  const bool authenticate = !record.userid.empty();
  if (authenticate && !secure) {
    write_failure(dest,
                  "SMTP AUTH is never sent over an unencrypted connection: give TLS(yes) or TLS(implicit) with "
                  "the user id; the message was not sent.");
    return kSmtpAuthRefused;
  }
  if (authenticate && (has_line_break(record.userid.view()) || has_line_break(record.password.view()))) {
    write_failure(dest, "SMTP error: the user id or password holds a line break; the message was not sent.");
    return kSmtpAuthRefused;
  }
  std::unique_ptr<TlsClient> tls;  // outlives the connection it secures
  if (secure) {
    if (int failed = open_tls_client(tls_settings_of(record), dest, tls)) return failed;
  }
  Connection sock;
  int code = smtp_connect(record, dest, sock);
  if (code) return code;
  if (record.tls_mode == kTlsImplicit) {
    if (int failed = start_tls(*tls, sock, record.host.str(), dest)) return failed;
  }
  write_progress(dest, "Uploading message...");

  // The greeting: 220, within the 5 minutes of RFC 5321 section 4.5.3.2.
  std::string reply;
  if (!read_whole_reply(sock, kCommandSeconds, reply)) {
    write_failure(dest, "Host did not respond after connecting to SMTP server.");
    sock.close();
    return kNoConnection;
  }
  if (reply.compare(0, 3, "220") != 0) {
    write_failure(dest, "Unexpected SMTP error while connecting to server: %s", reply.c_str());
    code = kNoConnection;
  }

  SmtpCapabilities offered;
  const bool extended = secure || authenticate;
  if (!code && extended) {
    code = extended_hello(record, dest, *tls, sock, offered);
  } else if (!code) {
    bool got = smtp_command(sock, "HELO " + local_address_text(sock), kCommandSeconds, true, reply);
    code = judge(record, dest, got, reply, reply.compare(0, 3, "250") == 0, "HELO", kSmtpHelloRefused);
  }

  // 8-bit text goes as it is to a server that takes it (after HELO that is
  // not asked; RFC 6152 after EHLO), else as quoted-printable.
  const bool eight_bit_ok = !extended || offered.offers("8BITMIME");
  const BodyEncoding encoding = scan.encoding(eight_bit_ok);
  bool got = false;
  if (!code) {
    std::string mail = "MAIL FROM:<" + from + ">";
    if (extended && encoding == BodyEncoding::eight_bit) mail += " BODY=8BITMIME";
    got = smtp_command(sock, mail, kCommandSeconds, true, reply);
    code = judge(record, dest, got, reply, accepted(reply), "MAIL FROM", kSmtpMailFromRefused);
  }

  for (const auto& target : addresses) {
    if (code) break;
    got = smtp_command(sock, "RCPT TO:<" + target + ">", kCommandSeconds, true, reply);
    code = judge(record, dest, got, reply, accepted(reply), "RCPT TO", kSmtpRcptRefused);
  }

  if (!code) {
    got = smtp_command(sock, "DATA", kDataSeconds, true, reply);
    code = judge(record, dest, got, reply, reply.compare(0, 3, "354") == 0, "DATA", kSmtpDataRefused);
  }

  if (!code) {
    MessageHeaders headers;
    headers.from = record.mail_from.view();
    if (recipient_file)
      headers.recipient_lines = &recipients;
    else
      headers.to = record.mail_to.view();
    headers.mailer = kMailer;
    headers.subject = record.subject.view();
    headers.date = static_cast<std::int64_t>(std::time(nullptr));
    headers.message_id = make_message_id(message_id_domain(from));
    std::string out;
    for (const auto& line : message_header_lines(headers, encoding)) out.append(line).append("\r\n");
    out.append("\r\n");
    // Every line of the text ends CR LF on the wire, whatever ended it in
    // the text: a bare CR or LF could be read as the end of the text by one
    // server and not by the next.
    BodyEncoder body(encoding);
    bool sent = true;
    bool read = text.read([&](std::string_view chunk) {
      body.feed(chunk, out);
      sent = flush_data(sock, out, false);
      return sent;
    });
    body.finish(out);
    if (sent) sent = flush_data(sock, out, true);
    if (!read) {
      // The text cannot be ended as the user wrote it: without its "." the
      // server drops the transaction.
      write_failure(dest, "Error reading local file (%s).", text.path().c_str());
      sock.close();
      return kLocalFile;
    }

    write_progress(dest, "Sending message...");
    // A 4xx after the text ends the transaction; sending "." again would
    // only be an unknown command.
    got = sent && smtp_command(sock, ".", kEndOfDataSeconds, false, reply);
    code = judge(record, dest, got, reply, accepted(reply), ".", kSmtpMessageRefused);
    if (!code) write_progress(dest, "Message was sent successfully.");
  }

  if (sock.send_command("quit", scaled_ms(kShortSeconds * 1000)) == NetStatus::ok) read_whole_reply(sock, kShortSeconds, reply);
  sock.close();
  return code;
}

int email_send(CommandRecord& record, RecordLogins& logins, const Reporter& report) {
  if (record.control_file.empty()) return smtp_send_message(record, report);
  // The run ends with its first failure, 0 when every message was sent.
  return run_control_records(
      record, report, "to:", RecordForm::recipient, true,
      [&](int number, const ControlRecord& fields, const std::string& line) {
        CommandRecord copy = record;
        Refusal refusal = assign_value(copy.mail_to, fields.first, "TO");
        if (!refusal) refusal = apply_record_keywords(copy, fields.rest);
        if (refusal) return report_refused_record(report, refusal, line);
        if (int failed = logins.complete(copy, fields.rest)) return failed;
        // The record's failure messages say which recipient failed.
        const Reporter record_report = report.for_record(copy.message_file.view(), copy.mail_to.view());
        write_message(record_report, "Sending Message [%d of %d]...%s", number, record.record_count,
                      copy.mail_to.c_str());
        return smtp_send_message(copy, record_report);
      });
}

}  // namespace brimlet
