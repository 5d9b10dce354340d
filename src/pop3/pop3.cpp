#include "pop3/pop3.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "core/routes.h"
#include "core/message_numbers.h"
#include "core/retry_choice.h"
#include "core/tls_choice.h"
#include "net/connect.h"
#include "net/dialogue.h"
#include "net/limits.h"
#include "net/secure.h"
#include "platform/exit_code.h"
#include "platform/link_rule.h"
#include "platform/program_paths.h"
#include "platform/retrieval_target.h"
#include "pop3/pop3_drivers.h"
#include "pop3/pop3_wire.h"
#include "support/messages.h"
#include "support/report.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {


bool positive(const std::string& reply) { return !reply.empty() && reply.front() == '+'; }

// A status line within `seconds`, sent within as long. Its bytes are not
// bounded: a line keeps only what a line may hold.
ReplyLimits status_limits(Wait wait) { return ReplyLimits::each(wait_ms(wait)).unbounded(); }

// A status line that did not come: the console line of a time-out, then
// "Host did not respond after issuing the \"%s\" command to POP3 server.".
int no_response(const Reporter& dest, const Reply& reply, const char* name) {
  if (reply.status == ReplyStatus::timed_out) write_reply_timeout(wait_seconds(Wait::pop3_reply));
  write_failure(dest, "Host did not respond after issuing the \"%s\" command to POP3 server.",
                name);
  return kPop3NoReply;
}

// Sends a command and waits for its reply: 0 with a positive reply, else
// the failure code after its message ("USER", "PASS" ... in the texts).
int pop3_exchange(Pop3Session& session, const CommandRecord&, const char* name, int failure_code,
                  const std::string& command, std::string& reply) {
  const Reporter& dest = session.report;
  const Reply got = pop3_dialogue(session).exchange(command, status_limits(Wait::pop3_reply));
  reply = got.first();
  if (got.status == ReplyStatus::not_sent) {
    write_failure(dest, "Error issuing the \"%s\" command to POP3 server.", name);
    return failure_code;
  }
  if (!got.whole()) return no_response(session.report, got, name);
  if (!positive(reply)) {
    write_failure(dest, "Unexpected POP3 error while issuing \"%s\" command: %s", name, reply.c_str());
    return failure_code;
  }
  return 0;
}

// Lines of a multi-line response up to its end line ".", unstuffed. 0,
// 182 when the server goes quiet, closes, or does not end the listing in
// time, 190 for more than `max_lines` lines, or `refused` when on_line
// refuses a line (the rest is still read, so the stream stays in step).
int read_listing(Pop3Session& session, const CommandRecord&, const char* name, int refused,
                 std::size_t max_lines, const std::function<bool(std::string_view)>& on_line) {
  const Reporter& dest = session.report;
  ReplyLimits limits = ReplyLimits::each(wait_ms(Wait::pop3_reply)).unbounded();
  limits.total_ms = wait_ms(Wait::pop3_listing);
  limits.max_lines = max_lines;
  int code = 0;
  const Reply body = pop3_dialogue(session).expect(ReplyRule::dot_body, limits, [&](std::string_view line) {
    if (code == 0 && !on_line(line)) code = refused;
  });
  if (body.whole()) return code;
  session.in_step = false;
  switch (body.status) {
    case ReplyStatus::too_long:
      // A listing longer than the mailbox is no listing of it; what follows
      // is not read, so the session ends here.
      write_failure(dest, "The reply to the \"%s\" command lists more than %zu lines; the mailbox is not used.", name,
                    max_lines);
      return kPop3StatRefused;
    case ReplyStatus::too_slow:
      write_failure(dest, "The reply to the \"%s\" command did not end within %d seconds.", name,
                    wait_seconds(Wait::pop3_listing));
      return kPop3NoReply;
    default:
      write_failure(dest, "Host did not respond after issuing the \"%s\" command to POP3 server.", name);
      return kPop3NoReply;
  }
}

// The logon after the connection (and its TLS, when that is implicit).
// The user id and password go only over an encrypted connection where TLS
// is asked for: a server that will not start TLS gets neither.
enum class Logon { greeting, stls, user, pass, done };

constexpr DialogueStep<Logon> kLogon[] = {
    // state          command  accept  failure           next
    {Logon::greeting, "",      "+",    kNoConnection,    Logon::stls},
    {Logon::stls,     "stls",  "+",    kTlsRefused,      Logon::user},
    {Logon::user,     "USER",  "+",    kPop3UserRefused, Logon::pass},
    {Logon::pass,     "PASS",  "+",    kPop3PassRefused, Logon::done},
};

int speak_logon(Pop3Session& session, CommandRecord& record, const DialogueStep<Logon>& step) {
  const Reporter& dest = session.report;
  std::string reply;
  switch (step.state) {
    case Logon::greeting: {
      const Reply greeting = pop3_dialogue(session).expect(status_limits(Wait::pop3_reply));
      if (!greeting.whole()) {
        if (greeting.status == ReplyStatus::timed_out) write_reply_timeout(wait_seconds(Wait::pop3_reply));
        write_failure(dest, "Host did not respond after connecting to POP3 server.");
        return kPop3NoReply;
      }
      if (!greeting.is(step.accept)) {
        write_failure(dest, "Unexpected POP3 error while connecting to server: %s", greeting.first().c_str());
        return step.failure;
      }
      return 0;
    }
    case Logon::stls: {
      if (record.tls_mode != kTlsYes) return 0;
      const Reply got = pop3_dialogue(session).exchange(step.name, status_limits(Wait::pop3_reply));
      if (got.status == ReplyStatus::timed_out) write_reply_timeout(wait_seconds(Wait::pop3_reply));
      if (!got.whole() || !got.is(step.accept)) return tls_refused(dest, "POP3", got.first());
      return start_tls(*session.tls, session.connection, record.host.str(), dest);
    }
    case Logon::user:
      write_progress(dest, "Logging on to POP3 server");
      // A line break would end the command early and make the rest of the
      // value a command of its own.
      if (has_line_break(record.userid.view())) {
        write_failure(dest, "The user id holds a line break and is not sent to the POP3 server.");
        return step.failure;
      }
      return pop3_exchange(session, record, step.name, step.failure, "user " + record.userid.str(), reply);
    case Logon::pass:
      write_progress(dest, "Issuing Password");
      if (has_line_break(record.password.view())) {
        write_failure(dest, "The password holds a line break and is not sent to the POP3 server.");
        return step.failure;
      }
      if (int failed = pop3_exchange(session, record, step.name, step.failure, "pass " + record.password.str(), reply))
        return failed;
      write_progress(dest, "Logon Successful");
      return 0;
    case Logon::done:
      break;
  }
  return 0;
}

}  // namespace

Dialogue pop3_dialogue(Pop3Session& session) { return Dialogue(session.connection, ReplyRule::status_line); }

int pop3_connect(Pop3Session& session, CommandRecord& record) {
  const Reporter& dest = session.report;
  if (uses_tls(record)) {
    if (int failed = open_tls_client(tls_settings_of(record), dest, session.tls)) return failed;
  }
  const bool proxy = !record.proxy_host.empty();
  const std::string to = proxy ? record.proxy_host.str() : record.host.str();
  const int port = proxy ? record.proxy_port : record.port;
  const SocksProxy socks = socks_route(record, to, port);
  if (int failed =
          connect_control(to, port, record.host.str(), dest, session.connection, &socks, retry_policy_of(record)))
    return failed;
  if (record.tls_mode == kTlsImplicit) {
    if (int failed = start_tls(*session.tls, session.connection, record.host.str(), dest)) return failed;
  }
  return pop3_logon(session, record);
}

int pop3_logon(Pop3Session& session, CommandRecord& record) {
  return run_dialogue(kLogon, Logon::greeting, Logon::done,
                      [&](const DialogueStep<Logon>& step) { return speak_logon(session, record, step); });
}

Result pop3_count(Pop3Session& session, CommandRecord& record) {
  write_progress(session.report, "Counting available messages...");
  std::string reply;
  int code = pop3_exchange(session, record, kPop3Stat.name, kPop3Stat.failure, kPop3Stat.verb, reply);
  if (code) return {code};
  // A count no mailbox holds would have the client ask for messages that
  // do not exist, for ever.
  std::optional<StatReply> stat = parse_stat_reply(reply);
  // More messages than any mailbox is trusted with: the unique ids and
  // sizes kept for each would otherwise grow with what the server says.
  if (!stat || stat->count > kMaxMessages) {
    write_failure(session.report, "The reply to the \"STAT\" command holds no usable count: %s",
                  reply.c_str());
    return {kPop3StatRefused};
  }
  if (stat->size >= 0) {
    std::int64_t size = stat->size / 1024;
    record.mail_size = static_cast<std::int32_t>(size > INT32_MAX ? INT32_MAX : size);
  }
  return {kSuccess, static_cast<int>(stat->count)};
}

int pop3_delete_message(Pop3Session& session, CommandRecord& record, int number, int count) {
  ReportLine line(session.report, "delete", record.host.str());
  line.set_remote(std::to_string(number));
  write_progress(session.report, "Deleting message [%d of %d]...", number, count);
  std::string reply;
  int code = pop3_exchange(session, record, kPop3Dele.name, kPop3Dele.failure,
                           std::string(kPop3Dele.verb) + " " + std::to_string(number), reply);
  if (code == 0) session.deletions = true;
  return line.finish(code);
}

int pop3_quit(Pop3Session& session, const CommandRecord&) {
  std::string reply;
  bool got = false;
  if (!session.in_step) {
    // Whatever it answered, the reply could not be told from what the
    // stream still holds; without QUIT nothing marked is deleted.
    session.connection.close();
    session.deletions = false;
    return 0;
  }
  if (session.connection.is_open()) {
    // Marked messages go only when the server has answered QUIT: that
    // reply is worth a full wait.
    const Wait wait = session.deletions ? Wait::pop3_reply : Wait::pop3_quit;
    const Reply quit = pop3_dialogue(session).exchange("quit", status_limits(wait));
    got = quit.whole();
    reply = quit.first();
    session.connection.close();
  }
  if (!session.deletions) return 0;
  session.deletions = false;
  if (got && positive(reply)) return 0;
  write_failure(session.report, "The server did not confirm the deletions (%s).",
                got ? reply.c_str() : "no reply to QUIT");
  return kPop3DeleRefused;
}

int pop3_listing(Pop3Session& session, const CommandRecord& record, const Pop3Command& command,
                 std::size_t max_lines, const std::function<bool(std::string_view)>& on_line, bool quiet) {
  const char* name = command.name;
  const int failure_code = command.failure;
  std::string reply;
  if (quiet) {
    // Asked only to learn what the server can do: a refusal is an answer.
    const Reply got = pop3_dialogue(session).exchange(command.verb, status_limits(Wait::pop3_reply));
    if (!got.whole()) return no_response(session.report, got, name);
    if (!got.is("+")) return failure_code;
  } else if (int code = pop3_exchange(session, record, name, failure_code, command.verb, reply)) {
    return code;
  }
  return read_listing(session, record, name, failure_code, max_lines, on_line);
}

std::string mail_file_name(const CommandRecord& record) {
  std::string local = record.local_file.str();
  // "con" is the console wherever the directory points.
  if (is_console_name(local)) return local;
  if (record.local_dir.empty()) return local;
  return join_local(record.local_dir.str(), local);
}

std::string new_mail_state_path(const Reporter& report, const std::string& mail_file) {
  std::string path = mail_file.empty() || is_console_name(mail_file) ? std::string() : uid_state_path(mail_file);
  if (path.empty())
    write_failure(report,
                  "NEWONLY(y) needs a mail file (LOCALFILE): the unique ids of the messages retrieved before "
                  "are kept beside it.");
  return path;
}

int load_new_mail_state(const CommandRecord& record, const Reporter& dest, const std::string& path,
                        NewMailState& out) {
  out.account = uid_account(record.userid.view(), record.host.view());
  int error = out.state.load(path, out.account);
  if (error == kLinkRefused) {
    write_failure(dest, "%s", refused_link_message().c_str());
    return kLocalFile;
  }
  if (error == EPERM) {
    write_failure(dest, "The record of retrieved mail %s belongs to another user; it is not used.", path.c_str());
    return kLocalFile;
  }
  if (error == EINVAL && out.state.bad_line() > 0) {
    write_failure(dest, "The record of retrieved mail %s is damaged (line %d); it is left as it is.", path.c_str(),
                  out.state.bad_line());
    return kLocalFile;
  }
  if (error == EFBIG) {
    // Bigger than any record of a mailbox can grow.
    if (out.state.file_bytes() > UidState::kMaxFileBytes)
      write_failure(dest, "The record of retrieved mail %s is too large to be one (%lld bytes); it is left as it is.",
                    path.c_str(), static_cast<long long>(out.state.file_bytes()));
    else
      write_failure(dest,
                    "The record of retrieved mail %s holds more ids of one account than a mailbox holds messages; "
                    "it is left as it is.",
                    path.c_str());
    return kLocalFile;
  }
  if (error) {
    write_failure(dest, "Error opening local file (%s).", path.c_str());
    return kLocalFile;
  }
  return 0;
}

int pop3_unique_ids(Pop3Session& session, const CommandRecord& record, UidlListing& listing) {
  const Reporter& dest = session.report;
  std::string reason;
  int code = pop3_listing(session, record, kPop3Uidl, listing.capacity(), [&](std::string_view line) {
    if (listing.add_line(line)) return true;
    reason = listing.error();
    return false;
  });
  if (code == 0 && !listing.finish()) {
    reason = listing.error();
    code = kPop3StatRefused;
  }
  if (code == kPop3StatRefused && !reason.empty()) {
    write_failure(dest, "The reply to the \"UIDL\" command is not usable: %s", reason.c_str());
  } else if (code == kPop3StatRefused && session.in_step) {
    write_failure(dest, "NEWONLY(y) needs the unique ids of UIDL, which this server does not give.");
  }
  return code;
}

namespace {

Result count_waiting(CommandRecord& record, const Reporter& dest);
int delete_listed(CommandRecord& record, const Reporter& dest);

// With a control file, one mailbox per "file:" record: each record's line
// says what is done ("Counting", "Deleting") for which user.
Result each_mailbox(CommandRecord& record, RecordLogins& logins, const Reporter& report, const char* doing,
                    const MailboxStep& mailbox) {
  return for_each_mailbox_record(
      record, logins, report,
      [doing](int number, CommandRecord& copy, const Reporter& record_report) {
        write_message(record_report, "%s Mail [%d of %d]...%s", doing, number, copy.record_count,
                      copy.userid.c_str());
      },
      mailbox);
}

}  // namespace

// The waiting messages of all the mailboxes add up.
Result mail_waiting(CommandRecord& record, RecordLogins& logins, const Reporter& report) {
  return record.control_file.empty() ? count_waiting(record, report)
                                      : each_mailbox(record, logins, report, "Counting", count_waiting);
}

int email_delete(CommandRecord& record, RecordLogins& logins, const Reporter& report) {
  if (record.control_file.empty()) return delete_listed(record, report);
  return each_mailbox(record, logins, report, "Deleting",
                      [](CommandRecord& copy, const Reporter& record_report) {
                        return Result{delete_listed(copy, record_report)};
                      })
      .code;
}

namespace {

Result count_mailbox(CommandRecord& record, const Reporter& dest);

// The count and its line of the report.
Result count_waiting(CommandRecord& record, const Reporter& dest) {
  ReportLine line(dest, "count", record.host.str());
  line.set_remote(record.userid.str());
  const Result result = count_mailbox(record, dest);
  line.set_messages(result.failed() ? 0 : result.count);
  line.finish(result.code);
  return result;
}

Result count_mailbox(CommandRecord& record, const Reporter& dest) {
  const bool new_only = record.new_only != 0;
  NewMailState seen;
  if (new_only) {
    const std::string path = new_mail_state_path(dest, mail_file_name(record));
    if (path.empty()) return {kRefused};
    if (int failed = load_new_mail_state(record, dest, path, seen)) return {failed};
  }
  Pop3Session session;
  session.report = dest;
  Result result{pop3_connect(session, record)};
  if (!result.failed()) result = pop3_count(session, record);
  if (!result.failed() && new_only) {
    // Only the messages not retrieved before, and their own sizes.
    std::vector<int> fresh;
    std::int64_t bytes = 0;
    int code = kSuccess;
    if (result.count > 0) {
      const int count = result.count;
      UidlListing listing(count);
      code = pop3_unique_ids(session, record, listing);
      if (code == 0) fresh = listing.fresh_numbers(seen.state);
      if (code == 0 && !fresh.empty()) {
        code = pop3_listing(session, record, kPop3List, static_cast<std::size_t>(count),
                            [&](std::string_view line) {
                              std::optional<ListEntry> e = parse_list_line(line);
                              if (e && std::binary_search(fresh.begin(), fresh.end(), e->number)) bytes += e->size;
                              return true;
                            });
      }
    }
    if (code == 0) {
      const int kilobytes = static_cast<int>(std::min<std::int64_t>(bytes / 1024, INT32_MAX));
      if (fresh.size() == 1)
        write_message(dest, "[1] New mail message is waiting, totalling %dk in size.", kilobytes);
      else
        write_message(dest, "[%d] New mail messages are waiting, totalling %dk in size.",
                      static_cast<int>(fresh.size()), kilobytes);
    }
    result = code == kSuccess ? Result{kSuccess, static_cast<int>(fresh.size())} : Result{code};
  } else if (!result.failed()) {
    if (result.count == 1)
      write_message(dest, "[1] Mail message is waiting, totalling %dk in size.", record.mail_size);
    else
      write_message(dest, "[%d] Mail messages are waiting, totalling %dk in size.", result.count, record.mail_size);
  }
  // Nothing was marked for deletion: the connection ends without "quit".
  session.connection.close();
  return result;
}

int delete_listed(CommandRecord& record, const Reporter& dest) {
  if (trimmed(record.message_numbers.view()).empty()) {
    write_failure(dest, "No mail messages were specified.");
    return kNoMessages;
  }
  Pop3Session session;
  session.report = dest;
  int code = pop3_connect(session, record);
  int first_failure = 0;
  if (code == 0) {
    const Result counted = pop3_count(session, record);
    code = counted.code;
    if (!counted.failed() && counted.count == 0) {
      write_failure(dest, "No mail messages were found.");
      code = kNoMessages;
    } else if (!counted.failed()) {
      const int count = counted.count;
      MessageSelection selection =
          names_whole_mailbox(record.message_numbers.view())
              ? MessageSelection::whole(count)
              : MessageSelection::listed(message_number_list(record.message_numbers.view(), INT_MAX), count);
      int refusals = 0;
      for (int number; selection.next(number);) {
        int result = 0;
        if (!selection.in_mailbox(number)) {
          ReportLine line(dest, "delete", record.host.str());
          line.set_remote(std::to_string(number));
          write_failure(dest, "Message %d is not in the mailbox (it holds %d messages).", number, count);
          result = line.finish(kPop3DeleRefused);
        } else {
          result = pop3_delete_message(session, record, number, count);
          refusals = result ? refusals + 1 : 0;
        }
        if (result && !first_failure) first_failure = result;
        if (result == kPop3NoReply) break;  // no reply: later replies would be out of step
        // A server that refuses message after message is not asked for
        // every number it announced.
        if (refusals >= 3) {
          write_failure(dest, "3 messages in a row were refused; the rest of the mailbox is not asked for.");
          break;
        }
      }
    }
  }
  // The server removes the marked messages only when the session ends
  // with "quit".
  int quit = pop3_quit(session, record);
  if (code == 0) code = first_failure ? first_failure : quit;
  return code;
}

}  // namespace

}  // namespace brimlet
