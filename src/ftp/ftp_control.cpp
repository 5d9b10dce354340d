#include <algorithm>
#include <string>

#include "core/target_names.h"
#include "core/tls_choice.h"
#include "ftp/ftp_client.h"
#include "net/address.h"
#include "net/connect.h"
#include "net/limits.h"
#include "net/secure.h"
#include "platform/exit_code.h"
#include "support/messages.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {

constexpr int kReplySeconds = 60;
constexpr int kShortSeconds = 5;
// A greeting, however many lines it has, ends within the reply limit.
constexpr int kGreetingSeconds = 60;
constexpr const char* kReplyBoundText = "1 MiB or 10000 lines";
static_assert(Connection::kReplyByteLimit == 1024 * 1024 && Connection::kReplyLineLimit == 10000);

bool is_password_command(std::string_view command) {
  return starts_with_ignore_case(command, "pass ") || equals_ignore_case(command, "pass");
}

// What a message may show of a command: never the password.
std::string shown_command(std::string_view command) {
  if (is_password_command(command)) return "pass";
  return shown_text(command);
}

}  // namespace

bool ftp_read_reply(FtpSession& session, const CommandRecord&, std::string& reply, std::string_view command,
                    bool report, int seconds) {
  const Reporter& dest = session.report;
  Reply whole;
  const int limit = scaled_ms(seconds * 1000);
  LineResult r = session.control.read_reply(whole, limit, limit);
  if (r == LineResult::line) {
    reply = whole.line;
    return true;
  }
  reply.clear();
  session.control_lost = true;
  if (r == LineResult::too_long) {
    // What is left of it would be read as the replies to later commands:
    // nothing more goes to this server.
    session.control.close();
    write_error(dest, "The FTP server's reply is longer than %s: %s", kReplyBoundText,
                shown_command(command).c_str());
    return false;
  }
  if (report) {
    if (r == LineResult::timed_out)
      write_message(Reporter::console(), "Host timeout.  No response was received in allotted timeframe (%d) seconds.", seconds);
    write_error(dest, "Host did not respond after issuing the FTP command to FTP server: %s",
                shown_command(command).c_str());
  }
  return false;
}

bool reply_is(std::string_view reply, std::string_view code) {
  return reply.size() >= 3 && equals_ignore_case(reply.substr(0, 3), code);
}

bool command_sendable(const Reporter& dest, std::string_view command) {
  if (command.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    write_error(dest, "FTP command not sent: a name in it holds a line break or NUL (%s).",
                shown_command(command).c_str());
    return false;
  }
  if (command.size() + 1 > kMaxCommandLine) {
    write_error(dest, "FTP command not sent: it is longer than %d characters (%s).",
                static_cast<int>(kMaxCommandLine), shown_command(command).c_str());
    return false;
  }
  return true;
}

int ftp_command(FtpSession& session, const CommandRecord& record, std::string& reply, std::string_view command) {
  reply.clear();
  if (!command_sendable(session.report, command)) return kCommandRefused;
  // A failed send still waits for the reply: a closed connection ends the
  // wait at once, and the message names the command.
  session.control.send_command(command, scaled_ms(kReplySeconds * 1000));
  return ftp_read_reply(session, record, reply, command, true) ? kReplied : kNoReply;
}

int ftp_logon(FtpSession& session, CommandRecord& record) {
  const Reporter& dest = session.report;
  std::string reply;
  // The greeting ends with its closing line "220 ", as every multi-line
  // reply does; text lines in between may begin with anything. Each comes
  // within the short wait, and all of it within the greeting's limit.
  Reply greeting;
  const LineResult got = session.control.read_reply(greeting, scaled_ms(kReplySeconds * 1000),
                                                    scaled_ms(kShortSeconds * 1000),
                                                    scaled_ms(kGreetingSeconds * 1000));
  if (greeting.lines.empty()) {
    if (got == LineResult::timed_out)
      write_message(Reporter::console(), "Host timeout.  No response was received in allotted timeframe (%d) seconds.",
                    kReplySeconds);
    write_error(dest, "Host did not respond after connecting to FTP server.");
    return kFtpNotResponding;
  }
  reply = greeting.lines.front();
  if (!reply_is(reply, "220")) {
    write_error(dest, "Unexpected FTP error while connecting to server: %s", reply.c_str());
    return kNoConnection;
  }
  if (got == LineResult::too_long) {
    write_error(dest, "The FTP server's greeting is longer than %s.", kReplyBoundText);
    return kFtpNotResponding;
  }
  if (got != LineResult::line) {
    write_error(dest, "Host did not complete its greeting after connecting to FTP server.");
    return kFtpNotResponding;
  }
  write_progress(dest, "Logging on to FTP server");
  if (record.tls_mode == kTlsYes) {
    // Nothing of the login goes out before the connection is encrypted.
    if (ftp_command(session, record, reply, "AUTH TLS") != kReplied || !reply_is(reply, "234"))
      return tls_refused(dest, "FTP", reply);
    if (int failed = start_tls(*session.tls, session.control, session.tls_host, dest, true, false, true))
      return failed;
  }

  std::string user = record.userid.str();
  if (!record.proxy_host.empty()) {
    // The proxy learns where to go from the user name, port included.
    user.push_back('@');
    user.append(bracketed_host(record.host.str()));
    if (record.port != 21) user += ":" + std::to_string(record.port);
  }
  int sent = ftp_command(session, record, reply, "user " + user);
  if (sent == kCommandRefused) return kFtpUserRefused;
  if (sent == kNoReply) {
    write_error(dest, "Error issuing the \"USER\" command to FTP server.");
    return kFtpUserRefused;
  }
  if (!record.proxy_host.empty()) {
    // The proxy's own lines, within the bounds of one reply.
    const Deadline deadline(scaled_ms(kReplySeconds * 1000));
    std::size_t lines = 0;
    while (!reply.empty() && reply[0] == '-') {
      const int left = deadline.remaining_ms();
      if (++lines > Connection::kReplyLineLimit || left <= 0 ||
          session.control.read_line(reply, std::min(scaled_ms(kShortSeconds * 1000), left)) != LineResult::line) {
        write_error(dest, "The proxy did not complete its reply to the \"USER\" command.");
        return kFtpUserRefused;
      }
    }
  }
  if (!reply_is(reply, "331")) {
    write_error(dest, "Unexpected FTP error while issuing \"USER\" command: %s", reply.c_str());
    if (!session.tls) hint_tls_if_wanted(dest, reply);
    return kFtpUserRefused;
  }

  write_progress(dest, "Issuing Password");
  sent = ftp_command(session, record, reply, "pass " + record.password.str());
  if (sent == kCommandRefused) return kFtpPassRefused;
  if (sent == kNoReply) {
    write_error(dest, "Error issuing the \"PASS\" command to FTP server.");
    return kFtpPassRefused;
  }
  if (!reply_is(reply, "230")) {
    write_error(dest, "Unexpected FTP error while issuing \"PASS\" command: %s", reply.c_str());
    if (!session.tls) hint_tls_if_wanted(dest, reply);
    return kFtpPassRefused;
  }
  write_progress(dest, "Logon Successful");
  session.logged_on = true;
  if (session.tls) {
    // Data connections are protected too, or the files would go in clear.
    if (ftp_command(session, record, reply, "PBSZ 0") != kReplied || !reply_is(reply, "200"))
      return tls_refused(dest, "FTP", reply);
    if (ftp_command(session, record, reply, "PROT P") != kReplied || !reply_is(reply, "200"))
      return tls_refused(dest, "FTP", reply);
  }
  return 0;
}

int ftp_open(FtpSession& session, CommandRecord& record) {
  std::string shown = record.host.str();
  if (!record.proxy_host.empty()) {
    bool listed = false;
    if (int failed = apply_proxy_ignore_file(record, session.report, &listed)) return failed;
    if (!listed) shown = record.proxy_host.str();
  }
  const bool proxy = !record.proxy_host.empty();
  const Reporter& dest = session.report;
  if (uses_tls(record)) {
    if (proxy) {
      write_error(dest, "TLS does not go through an FTP proxy: give TLS(no), or no PROXYHOST.");
      return kRefused;
    }
    if (int failed = open_tls_client(tls_settings_of(record), dest, session.tls)) return failed;
    session.tls_host = record.host.str();
  }
  if (int failed = connect_control(proxy ? record.proxy_host.str() : record.host.str(),
                                   proxy ? record.proxy_port : record.port, shown, dest, session.control))
    return failed;
  if (record.tls_mode == kTlsImplicit) {
    if (int failed = start_tls(*session.tls, session.control, session.tls_host, dest, true, false, true))
      return failed;
  }
  int result = ftp_logon(session, record);
  if (result == 0 && !record.change_dir.empty()) result = ftp_change_dir(session, record);
  return result;
}

void ftp_close(FtpSession& session) {
  Connection& control = session.control;
  if (!control.is_open()) return;
  const int limit = scaled_ms(kShortSeconds * 1000);
  if (session.logged_on && !session.control_lost && control.send_command("QUIT", limit) == NetStatus::ok) {
    Reply reply;
    control.read_reply(reply, limit, limit);
  }
  // The TLS close, so the server knows nothing was cut off.
  if (!control.is_plain()) control.shutdown_stream(limit);
  control.close();
}

int ftp_change_dir(FtpSession& session, CommandRecord& record) {
  if (record.change_dir.empty()) return 0;
  const Reporter& dest = session.report;
  write_progress(dest, "Change FTP Directory...%s", record.change_dir.c_str());
  std::string reply;
  int sent = ftp_command(session, record, reply, "cwd " + record.change_dir.str());
  if (sent == kReplied && reply_is(reply, "250")) {
    record.change_dir.clear();
    return 0;
  }
  write_error(dest, "Host error issuing \"CWD\" command: %s", record.change_dir.c_str());
  return kFtpCwdRefused;
}

int ftp_set_type(FtpSession& session, CommandRecord& record) {
  const Reporter& dest = session.report;
  const char* command = record.ascii_mode ? "type a" : "type i";
  write_progress(dest, "%s", record.ascii_mode ? "Setting For ASCII Transfer" : "Setting For Binary Transfer");
  std::string reply;
  if (ftp_command(session, record, reply, command) != kReplied) {
    write_error(dest, "Error issuing the \"TYPE\" command to FTP server.");
    return kFtpTypeRefused;
  }
  // A type the server refused would turn every transfer into the other
  // kind of data.
  if (reply.empty() || reply[0] != '2') {
    write_error(dest, "Host error issuing \"TYPE\" command: %s", reply.c_str());
    return kFtpTypeRefused;
  }
  return 0;
}

}  // namespace brimlet
