/*
 * Runs POP3 sessions for counting and deleting mail. pop3_connect opens the channel and ends in
 * pop3_logon; only after that can pop3_count and pop3_delete_message be used, since they send
 * their commands over the logged-on connection. The session holds the connection, while the
 * command record supplies the settings, receives the mail size and names where messages go.
 * Results share one int: 0 is success, a positive value is a failure code, and a negative value is
 * a message count.
 */
#include "mail/pop3.h"

#include <cstdint>

#include "mail/mail_drivers.h"
#include "mail/mail_text.h"
#include "front/tls_choice.h"
#include "net/connect.h"
#include "net/secure.h"
#include "net/limits.h"
#include "support/messages.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {

constexpr int kReplySeconds = 60;
// Shorter than the other waits because the reply to "quit" changes no result.
constexpr int kQuitSeconds = 5;

// The empty test comes first because front() on an empty string is undefined.
bool positive(const std::string& reply) { return !reply.empty() && reply.front() == '+'; }

// Sends a command and waits for its reply: 0 with a positive reply, else
// the failure code after its message ("USER", "PASS" ... in the texts).
int pop3_exchange(Pop3Session& session, const CommandRecord& record, const char* name, int failure_code,
                  const std::string& command, std::string& reply) {
  const char* dest = record.message_file.c_str();
  if (session.connection.send_command(command, scaled_ms(kReplySeconds * 1000)) != NetStatus::ok) {
    write_message(dest, "Error issuing the \"%s\" command to POP3 server.", name);
    return failure_code;
  }
  if (!wait_reply(session.connection, reply, kReplySeconds, true)) {
    write_message(dest, "Host did not respond after issuing the \"%s\" command to POP3 server.", name);
    // Silence gives 182 whatever `failure_code` is, so a caller can tell a missing reply from a
    // refusal and stop using the stream.
    return 182;
  }
  if (!positive(reply)) {
    write_message(dest, "Unexpected POP3 error while issuing \"%s\" command: %s", name, reply.c_str());
    return failure_code;
  }
  return 0;
}

}  // namespace

// TLS settings are opened before connecting, so a failure there never reaches the network. Failure
// codes from the helpers are passed on unchanged.
int pop3_connect(Pop3Session& session, CommandRecord& record) {
  const char* dest = record.message_file.c_str();
  if (uses_tls(record)) {
    if (int failed = open_tls_client(tls_settings_of(record), dest, session.tls)) return failed;
  }
  // With a proxy, its address and port are the ones dialled, but the mail host's name is still
  // passed along, and TLS is started with that name too.
  const bool proxy = !record.proxy_host.empty();
  if (int failed = connect_control(proxy ? record.proxy_host.str() : record.host.str(),
                                   proxy ? record.proxy_port : record.port, record.host.str(), dest,
                                   session.connection))
    return failed;
  // Implicit TLS has to be running before the greeting is read. The kTlsYes mode instead waits for
  // the greeting and upgrades inside pop3_logon.
  if (record.tls_mode == kTlsImplicit) {
    if (int failed = start_tls(*session.tls, session.connection, record.host.str(), dest)) return failed;
  }
  return pop3_logon(session, record);
}

// The server speaks first, so its greeting must be read before any command is sent; otherwise each
// later reply would be matched to the wrong command. The first step that fails ends the logon with
// its own code.
int pop3_logon(Pop3Session& session, CommandRecord& record) {
  const char* dest = record.message_file.c_str();
  std::string reply;
  if (!wait_reply(session.connection, reply, kReplySeconds, true)) {
    write_message(dest, "Host did not respond after connecting to POP3 server.");
    return 182;
  }
  if (!positive(reply)) {
    write_message(dest, "Unexpected POP3 error while connecting to server: %s", reply.c_str());
    return 50;
  }
  if (record.tls_mode == kTlsYes) {
    // The user id and password go only over the encrypted connection; a
    // server that will not start TLS gets neither.
    if (session.connection.send_command("stls", scaled_ms(kReplySeconds * 1000)) != NetStatus::ok ||
        !wait_reply(session.connection, reply, kReplySeconds, true) || !positive(reply))
      return tls_refused(dest, "POP3", reply);
    if (int failed = start_tls(*session.tls, session.connection, record.host.str(), dest)) return failed;
  }
  write_progress(dest, "Logging on to POP3 server");
  // A line break would end the command early and make the rest of the
  // value a command of its own.
  if (has_line_break(record.userid.view())) {
    write_message(dest, "The user id holds a line break and is not sent to the POP3 server.");
    return 180;
  }
  int code = pop3_exchange(session, record, "USER", 180, "user " + record.userid.str(), reply);
  if (code) return code;
  write_progress(dest, "Issuing Password");
  if (has_line_break(record.password.view())) {
    write_message(dest, "The password holds a line break and is not sent to the POP3 server.");
    return 181;
  }
  code = pop3_exchange(session, record, "PASS", 181, "pass " + record.password.str(), reply);
  if (code) return code;
  write_progress(dest, "Logon Successful");
  return 0;
}

// For "+OK 3 20480" the count is read from index 4 and the size after the second blank: mail_size
// becomes 20 and the result is -3. The minus sign keeps counts apart from the failure codes 182
// and 190.
int pop3_count(Pop3Session& session, CommandRecord& record) {
  write_progress(record.message_file.c_str(), "Counting available messages...");
  std::string reply;
  int code = pop3_exchange(session, record, "STAT", 190, "stat", reply);
  if (code) return code;
  long long count = reply.size() > 4 ? decimal_value(std::string_view(reply).substr(4)) : 0;
  if (count < 0) count = 0;
  // The cap keeps the count within int, so the cast and the negation at the end cannot overflow.
  if (count > 1000000000) count = 1000000000;
  std::size_t first = reply.find(' ');
  std::size_t second = first == std::string::npos ? first : reply.find(' ', first + 1);
  // A reply without a second blank leaves mail_size as it was.
  if (second != std::string::npos) {
    long long size = decimal_value(std::string_view(reply).substr(second + 1)) / 1024;
    // The size is held to 0..INT32_MAX to fit the 32-bit field. The division before it rounds
    // down, so 1023 bytes count as 0k.
    record.mail_size = static_cast<std::int32_t>(size < 0 ? 0 : (size > INT32_MAX ? INT32_MAX : size));
  }
  return -static_cast<int>(count);
}

// `count` serves only the progress text; the server is sent `number` alone.
int pop3_delete_message(Pop3Session& session, CommandRecord& record, int number, int count) {
  write_progress(record.message_file.c_str(), "Deleting message [%d of %d]...", number, count);
  std::string reply;
  return pop3_exchange(session, record, "DELE", 193, "dele " + std::to_string(number), reply);
}

// Can be called after a failed connect, as email_delete does: a connection that is not open is
// left alone. The close happens whether or not "quit" was sent or answered.
void pop3_quit(Pop3Session& session) {
  if (!session.connection.is_open()) return;
  if (session.connection.send_command("quit", scaled_ms(kQuitSeconds * 1000)) == NetStatus::ok) {
    std::string reply;
    wait_reply(session.connection, reply, kQuitSeconds, false);
  }
  session.connection.close();
}

// On success the result is the negated count, so three messages give -3 and an empty mailbox gives
// 0. A positive result is a failure code, for which no waiting text is written here.
int mail_waiting(CommandRecord& record) {
  Pop3Session session;
  int code = pop3_connect(session, record);
  if (code == 0) {
    code = pop3_count(session, record);
    if (code <= 0) {
      // -1 stands for one message and picks the singular wording; 0 takes the plural text, as
      // "[0]".
      if (code == -1)
        write_message(record.message_file.c_str(), "[1] Mail message is waiting, totalling %dk in size.",
                      record.mail_size);
      else
        write_message(record.message_file.c_str(), "[%d] Mail messages are waiting, totalling %dk in size.",
                      -code, record.mail_size);
    }
  }
  // Nothing was marked for deletion: the connection ends without "quit".
  session.connection.close();
  return code;
}

int email_delete(CommandRecord& record) {
  const char* dest = record.message_file.c_str();
  // A blank list must be turned away here because message_number_list reads it as every message.
  // Deleting the whole mailbox takes an explicit "all" or "*".
  if (trimmed(record.message_numbers.view()).empty()) {
    write_message(dest, "No mail messages were specified.");
    return 200;
  }
  Pop3Session session;
  int code = pop3_connect(session, record);
  if (code == 0) {
    code = pop3_count(session, record);
    if (code == 0) {
      write_message(dest, "No mail messages were found.");
      code = 200;
    } else if (code < 0) {
      // The count bounds the list: "2,9" with five messages waiting deletes only message 2.
      int count = -code;
      // The negative count must not remain as the result when the list names no message in range;
      // that case returns 0.
      code = 0;
      for (int number : message_number_list(record.message_numbers.view(), count)) {
        code = pop3_delete_message(session, record, number, count);
        if (code == 182) break;  // no reply: later replies would be out of step
      }
    }
  }
  // The server removes the marked messages only when the session ends
  // with "quit".
  pop3_quit(session);
  return code;
}

}  // namespace brimlet
