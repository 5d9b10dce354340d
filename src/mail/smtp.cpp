/*
 * Carries one mail message through an SMTP dialogue on a connection of its own. Recipients and
 * header values are gathered and checked first; then come the greeting, HELO, MAIL FROM, RCPT TO,
 * DATA, the header and text, and the closing ".". A status code links the steps: the first
 * non-zero value skips the ones that follow, while quit and the closing of the socket still take
 * place once connected. email_send runs this sequence once, or for the records of a control file,
 * giving each record a private copy of the command.
 */
#include "mail/smtp.h"

#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "front/control_file.h"
#include "front/keywords.h"
#include "mail/mail_drivers.h"
#include "mail/mail_text.h"
#include "net/limits.h"
#include "net/socket.h"
#include "net/worker.h"
#include "support/messages.h"
#include "support/text_file.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {

// For waits whose timeout does not fail the message: the greeting, the further lines of a reply
// and the answer to quit.
constexpr int kShortSeconds = 15;
// Reply limits of RFC 5321 section 4.5.3.2.
constexpr int kCommandSeconds = 300;
constexpr int kDataSeconds = 120;
constexpr int kEndOfDataSeconds = 600;

const char* const kMailer = "Brimlet Version 1.0c";

// A value names a file when it opens as one; backslashes are separators.
bool opens_as_file(const std::string& value, std::string& path) {
  path = value;
  replace_char(path, '/', '\\');
  if (path.empty()) return false;
  struct stat st {};
  // fopen with "r" can succeed on a directory, so stat rules directories out first; the open then
  // proves that the file is readable.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  std::fclose(f);
  return true;
}

void skip_continuation_lines(int socket, std::string& last) {
  // "250-SIZE" has '-' at index 3 and announces another line; "250 OK" ends the reply. The first
  // line is overwritten here, so callers judge it before skipping.
  while (last.size() >= 4 && last[3] == '-') {
    if (!wait_reply(socket, last, kShortSeconds, false)) return;
  }
}

// Comparing at most three characters from position 0 is valid for a short or empty reply too; it
// just does not match.
bool accepted(const std::string& reply) { return reply.compare(0, 3, "250") == 0 || reply.compare(0, 3, "251") == 0; }

// Judges one reply; 0 when accepted, else `code` after its message.
int judge(const CommandRecord& record, bool got, const std::string& reply, bool ok, const char* name, int code) {
  // This test comes first because the reply text is empty when none arrived, and there would be
  // nothing to quote.
  if (!got) {
    write_message(record.message_file.c_str(), "SMTP error: no reply from host to \"%s\".", name);
    return code;
  }
  if (!ok) {
    write_message(record.message_file.c_str(), "SMTP error: %s", reply.c_str());
    return code;
  }
  return 0;
}

// Sends what has gathered once it is a large block (or at the end).
bool flush_data(int socket, std::string& out, bool force) {
  // Having nothing to send counts as success. Below kBulkBlock the text stays in `out`, so many
  // short lines share one send.
  if (out.empty() || (!force && out.size() < kBulkBlock)) return true;
  bool ok = send_text(socket, out) > 0;
  out.clear();
  return ok;
}

}  // namespace

std::string local_address_text(int socket) {
  unsigned char a[4] = {};
  if (!local_address_of(socket, a)) return {};
  char text[20];
  std::snprintf(text, sizeof text, "%03d.%03d.%03d.%03d", a[0], a[1], a[2], a[3]);
  return text;
}

bool smtp_command(int socket, const std::string& command, int limit_seconds, bool retry, std::string& reply) {
  for (int attempt = 1;; ++attempt) {
    reply.clear();
    // The command is an argument and not the format, so a '%' in an address stays literal.
    if (send_line(socket, "%s\r", command.c_str()) <= 0) return false;
    if (receive_line(socket, reply, scaled_ms(limit_seconds * 1000)) != LineResult::line) {
      reply.clear();
      return false;
    }
    // True means that a reply came, not that it was favourable: a 5xx reply, or a 4xx reply to the
    // third send, is also returned for the caller to judge.
    if (!retry || reply.empty() || reply.front() != '4' || attempt == 3) return true;
    skip_continuation_lines(socket, reply);
  }
}

int smtp_connect(CommandRecord& record) {
  return connect_control(record, record.host.str());
}

int smtp_send_message(CommandRecord& record) {
  const char* dest = record.message_file.c_str();

  // Everything that goes into a command or header line is read and checked
  // before the connection: a line break in it would inject a line.
  std::string path;
  bool recipient_file = opens_as_file(record.mail_to.str(), path);
  std::vector<std::string> recipients;
  if (recipient_file) {
    TextReader reader(path);
    std::string line;
    while (reader.next(line)) {
      if (trimmed(line).empty()) continue;  // a blank line names nobody
      // Kept as written, because the same lines later supply both the RCPT TO addresses and the To
      // header.
      recipients.push_back(line);
    }
  }
  // The codes match those of the later steps: 150 for the sender, 151 for a recipient, 153 for the
  // message itself. No socket is open yet, so returning directly leaves nothing to close.
  auto refuse = [&](const char* what, int code) {
    write_message(dest, "SMTP error: the %s holds a line break; the message was not sent.", what);
    return code;
  };
  if (has_line_break(record.mail_from.view())) return refuse("FROM value", 150);
  if (!recipient_file && has_line_break(record.mail_to.view())) return refuse("TO value", 151);
  for (const auto& r : recipients)
    if (has_line_break(r)) return refuse("recipient file", 151);
  if (has_line_break(record.subject.view())) return refuse("SUBJECT value", 153);

  int code = smtp_connect(record);
  if (code) return code;
  const int sock = record.control_socket;
  write_progress(dest, "Uploading message...");

  std::string reply;
  // Neither the greeting nor the HELO reply is judged; MAIL FROM is the first command whose reply
  // can end the run.
  if (wait_reply(sock, reply, kShortSeconds, false)) skip_continuation_lines(sock, reply);

  if (smtp_command(sock, "HELO " + local_address_text(sock), kCommandSeconds, true, reply))
    skip_continuation_lines(sock, reply);

  // The command takes the bare address from a copy; the From header below uses the value as the
  // user wrote it.
  std::string from = record.mail_from.str();
  mail_address_of(from);
  bool got = smtp_command(sock, "MAIL FROM:<" + from + ">", kCommandSeconds, true, reply);
  code = judge(record, got, reply, accepted(reply), "MAIL FROM", 150);
  if (!code) skip_continuation_lines(sock, reply);

  if (!code) {
    std::vector<std::string> targets = recipient_file ? recipients : std::vector<std::string>{record.mail_to.str()};
    for (auto target : targets) {
      mail_address_of(target);
      got = smtp_command(sock, "RCPT TO:<" + target + ">", kCommandSeconds, true, reply);
      code = judge(record, got, reply, accepted(reply), "RCPT TO", 151);
      // One refused recipient ends the message for all of them: DATA is then skipped, so no text
      // has been handed over.
      if (code) break;
      skip_continuation_lines(sock, reply);
    }
  }

  if (!code) {
    got = smtp_command(sock, "DATA", kDataSeconds, true, reply);
    // 354 is the go-ahead for the text; even a 250 counts as a failure here.
    code = judge(record, got, reply, reply.compare(0, 3, "354") == 0, "DATA", 152);
    if (!code) skip_continuation_lines(sock, reply);
  }

  if (!code) {
    std::string out;
    out.append("From: ").append(record.mail_from.view()).append("\r\n");
    if (recipient_file) {
      for (const auto& line : folded_to_header(recipients)) out.append(line).append("\r\n");
    } else {
      out.append("To: ").append(record.mail_to.view()).append("\r\n");
    }
    out.append("X-Mailer: ").append(kMailer).append("\r\n");
    out.append("Subject: ").append(record.subject.view()).append("\r\n");
    out.append("\r\n");
    bool sent = true;
    std::string text_path;
    if (opens_as_file(record.note_text.str(), text_path)) {
      TextReader reader(text_path);
      std::string line;
      while (sent && reader.next(line)) {
        append_data_line(out, line);
        sent = flush_data(sock, out, false);
      }
    } else {
      // Text given in place is sent as it stands, one line per line.
      std::string_view text = record.note_text.view();
      // "a\r\nb" gives the lines "a" and "b". A text that ends in a line feed gives a last empty
      // line, and an empty text gives one empty line.
      for (;;) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        append_data_line(out, line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
      }
    }
    if (sent) flush_data(sock, out, true);

    write_progress(dest, "Sending message...");
    // A 4xx after the text ends the transaction; sending "." again would
    // only be an unknown command.
    got = smtp_command(sock, ".", kEndOfDataSeconds, false, reply);
    code = judge(record, got, reply, accepted(reply), ".", 153);
    if (!code) write_progress(dest, "Message was sent successfully.");
  }

  // Reached after success and after a refused step alike; the outcome of quit does not change
  // `code`.
  if (send_line(sock, "quit\r") > 0) wait_reply(sock, reply, kShortSeconds, false);
  close_socket(sock);
  record.control_socket = 0;
  return code;
}

int email_send(CommandRecord& record) {
  if (record.control_file.empty()) return smtp_send_message(record);
  // The run ends with its first failure, 0 when every message was sent.
  return run_control_records(
      record, "to:", RecordForm::recipient, true,
      [&](int number, const ControlRecord& fields, const std::string& line) {
        // Working on a copy keeps the keywords of one record from carrying over into the next.
        CommandRecord copy = record;
        Refusal refusal = assign_value(copy.mail_to, fields.first, "TO");
        if (!refusal) refusal = apply_record_keywords(copy, fields.rest);
        if (refusal) return report_refused_record(record, refusal, line);
        write_message(copy.message_file.c_str(), "Sending Message [%d of %d]...%s", number, record.record_count,
                      copy.mail_to.c_str());
        return smtp_send_message(copy);
      });
}

}  // namespace brimlet
