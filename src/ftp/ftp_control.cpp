#include <algorithm>
#include <string>

#include "core/routes.h"
#include "core/target_names.h"
#include "core/retry_choice.h"
#include "core/tls_choice.h"
#include "ftp/ftp_client.h"
#include "net/address.h"
#include "net/connect.h"
#include "net/dialogue.h"
#include "net/idn.h"
#include "net/limits.h"
#include "net/secure.h"
#include "platform/exit_code.h"
#include "support/messages.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {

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

Dialogue ftp_dialogue(FtpSession& session) { return Dialogue(session.control, ReplyRule::coded); }

bool ftp_read_reply(FtpSession& session, const CommandRecord&, std::string& reply, std::string_view command,
                    bool report, Wait wait) {
  const Reporter& dest = session.report;
  const Reply whole = ftp_dialogue(session).expect(ReplyLimits::each(wait_ms(wait)));
  if (whole.whole()) {
    reply = whole.last();
    return true;
  }
  reply.clear();
  session.control_lost = true;
  if (whole.status == ReplyStatus::too_long) {
    // What is left of it would be read as the replies to later commands:
    // nothing more goes to this server.
    session.control.close();
    write_error(dest, "The FTP server's reply is longer than %s: %s", kReplyBoundText,
                shown_command(command).c_str());
    return false;
  }
  if (report) {
    if (whole.status == ReplyStatus::timed_out) write_reply_timeout(wait_seconds(wait));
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

void settle_pending_epsv(FtpSession& session) {
  if (!session.epsv_pending) return;
  session.epsv_pending = false;
  // Its listener on the server goes unused; the reply must not be taken
  // for the next command's.
  std::string dropped;
  if (!session.control_lost) ftp_read_reply(session, CommandRecord{}, dropped, "EPSV", false, Wait::ftp_drain);
}

int ftp_command(FtpSession& session, const CommandRecord& record, std::string& reply, std::string_view command) {
  reply.clear();
  if (!command_sendable(session.report, command)) return kCommandRefused;
  settle_pending_epsv(session);
  // A failed send still waits for the reply: a closed connection ends the
  // wait at once, and the message names the command.
  ftp_dialogue(session).send(command, wait_ms(Wait::ftp_reply));
  return ftp_read_reply(session, record, reply, command, true) ? kReplied : kNoReply;
}

namespace {

// The greeting ends with its closing line "220 ", as every multi-line reply
// does; text lines in between may begin with anything. Each comes within
// the short wait, and all of it within the greeting's limit. 0, 50 or 72.
int read_greeting(FtpSession& session) {
  const Reporter& dest = session.report;
  ReplyLimits limits;
  limits.first_ms = wait_ms(Wait::ftp_reply);
  limits.next_ms = wait_ms(Wait::ftp_short);
  limits.total_ms = wait_ms(Wait::ftp_greeting);
  const Reply greeting = ftp_dialogue(session).expect(limits);
  if (greeting.lines.empty()) {
    if (greeting.status == ReplyStatus::timed_out || greeting.status == ReplyStatus::too_slow)
      write_reply_timeout(wait_seconds(Wait::ftp_reply));
    write_error(dest, "Host did not respond after connecting to FTP server.");
    return kFtpNotResponding;
  }
  if (!reply_is(greeting.first(), "220")) {
    write_error(dest, "Unexpected FTP error while connecting to server: %s", greeting.first().c_str());
    return kNoConnection;
  }
  if (greeting.status == ReplyStatus::too_long) {
    write_error(dest, "The FTP server's greeting is longer than %s.", kReplyBoundText);
    return kFtpNotResponding;
  }
  if (!greeting.whole()) {
    write_error(dest, "Host did not complete its greeting after connecting to FTP server.");
    return kFtpNotResponding;
  }
  // vsftpd reads a command only once the one before it is answered;
  // pyftpdlib, for one, answers an EPSV in the middle of a transfer.
  for (const std::string& line : greeting.lines)
    if (line.find("(vsFTPd ") != std::string::npos) session.pipelining = true;
  return 0;
}

// The logon after the greeting. The TLS states speak only where TLS is
// asked for after the greeting (AUTH TLS) or is on (PBSZ, PROT: the data
// connections are protected too, or the files would go in clear); nothing
// of the login goes out before the connection is encrypted.
enum class Logon { auth_tls, user, pass, pbsz, prot, done };

constexpr DialogueStep<Logon> kLogon[] = {
    // state          command     accept  failure          next
    {Logon::auth_tls, "AUTH TLS", "234",  kTlsRefused,     Logon::user},
    {Logon::user,     "USER",     "331",  kFtpUserRefused, Logon::pass},
    {Logon::pass,     "PASS",     "230",  kFtpPassRefused, Logon::pbsz},
    {Logon::pbsz,     "PBSZ 0",   "200",  kTlsRefused,     Logon::prot},
    {Logon::prot,     "PROT P",   "200",  kTlsRefused,     Logon::done},
};

class FtpLogon {
 public:
  FtpLogon(FtpSession& session, CommandRecord& record)
      : session_(session), record_(record), dest_(session.report) {}

  int speak(const DialogueStep<Logon>& step) {
    switch (step.state) {
      case Logon::auth_tls:
        if (record_.tls_mode != kTlsYes) return 0;
        if (int refused = tls_step(step)) return refused;
        return start_tls(*session_.tls, session_.control, session_.tls_host, dest_, true, false, true);
      case Logon::user:
        return login_step(step, "user " + user_name());
      case Logon::pass:
        write_progress(dest_, "Issuing Password");
        if (int failed = login_step(step, "pass " + record_.password.str())) return failed;
        write_progress(dest_, "Logon Successful");
        session_.logged_on = true;
        return 0;
      case Logon::pbsz:
      case Logon::prot:
        return session_.tls ? tls_step(step) : 0;
      case Logon::done:
        break;
    }
    return 0;
  }

 private:
  // The proxy learns where to go from the user name, port included.
  std::string user_name() const {
    std::string user = record_.userid.str();
    if (record_.proxy_host.empty()) return user;
    user.push_back('@');
    // The proxy looks the host up: its ASCII form (an invalid name as given,
    // for the proxy to refuse).
    std::string host;
    if (!ascii_host_name(record_.host.str(), host)) host = record_.host.str();
    user.append(bracketed_host(host));
    if (record_.port != 21) user += ":" + std::to_string(record_.port);
    return user;
  }

  int tls_step(const DialogueStep<Logon>& step) {
    std::string reply;
    if (ftp_command(session_, record_, reply, step.name) != kReplied || !reply_is(reply, step.accept))
      return tls_refused(dest_, "FTP", reply);
    return 0;
  }

  int login_step(const DialogueStep<Logon>& step, const std::string& command) {
    std::string reply;
    const int sent = ftp_command(session_, record_, reply, command);
    if (sent == kCommandRefused) return step.failure;
    if (sent == kNoReply) {
      write_error(dest_, "Error issuing the \"%s\" command to FTP server.", step.name);
      return step.failure;
    }
    if (step.state == Logon::user && !record_.proxy_host.empty() && !reply.empty() && reply[0] == '-') {
      // The proxy's own lines, within the bounds of one reply.
      ReplyLimits limits = ReplyLimits::each(wait_ms(Wait::ftp_short)).unbounded();
      limits.total_ms = wait_ms(Wait::ftp_reply);
      limits.max_lines = Connection::kReplyLineLimit;
      const Reply notes = ftp_dialogue(session_).expect(ReplyRule::dashed, limits);
      if (!notes.whole()) {
        write_error(dest_, "The proxy did not complete its reply to the \"USER\" command.");
        return step.failure;
      }
      reply = notes.last();
    }
    if (!reply_is(reply, step.accept)) {
      write_error(dest_, "Unexpected FTP error while issuing \"%s\" command: %s", step.name, reply.c_str());
      if (!session_.tls) hint_tls_if_wanted(dest_, reply);
      return step.failure;
    }
    return 0;
  }

  FtpSession& session_;
  CommandRecord& record_;
  const Reporter& dest_;
};

}  // namespace

int ftp_logon(FtpSession& session, CommandRecord& record) {
  if (int failed = read_greeting(session)) return failed;
  write_progress(session.report, "Logging on to FTP server");
  FtpLogon logon(session, record);
  return run_dialogue(kLogon, Logon::auth_tls, Logon::done,
                      [&](const DialogueStep<Logon>& step) { return logon.speak(step); });
}

int ftp_open(FtpSession& session, CommandRecord& record) {
  session.logon = std::make_shared<const CommandRecord>(record);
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
  const std::string to = proxy ? record.proxy_host.str() : record.host.str();
  const int port = proxy ? record.proxy_port : record.port;
  session.socks = socks_route(record, to, port);
  session.data_host = to;
  if (!session.socks.empty() && record.passive == kChoiceNo) {
    write_error(dest, "Active FTP data connections cannot come through the SOCKS proxy %s: give PASSIVE(yes).",
                session.socks.shown().c_str());
    return kRefused;
  }
  if (int failed = connect_control(to, port, shown, dest, session.control, &session.socks, retry_policy_of(record)))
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
  const int limit = wait_ms(Wait::ftp_short);
  settle_pending_epsv(session);
  if (session.logged_on && !session.control_lost) ftp_dialogue(session).exchange("QUIT", ReplyLimits::each(limit));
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
