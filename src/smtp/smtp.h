#pragma once
// The SMTP client: one session for the messages of a run that go to the
// same server with the same login.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/command_record.h"
#include "core/record_logins.h"
#include "net/connection.h"
#include "support/messages.h"

namespace brimlet {

// EMAIL SEND: one message, or with a control file one per "to:" record,
// each record logged on as `logins` completes it; the first failure, 0 when
// every message was sent.
int email_send(CommandRecord& record, RecordLogins& logins, const Reporter& report);

// What sends a control file's messages, one per worker of PARALLEL(n)
// (core/parallel.h): messages one after another over one session while
// they name the same server, port, TLS and login; another server closes the session and
// opens the next. A failed message's transaction is reset (RSET) before the
// next one; a session whose connection was lost is opened again.
class SmtpSender {
 public:
  SmtpSender();
  ~SmtpSender();
  SmtpSender(const SmtpSender&) = delete;
  SmtpSender& operator=(const SmtpSender&) = delete;

  // One message: its checks before anything connects, then its
  // transaction. 0 or its failure's code, as smtp_send_message gives.
  int send(CommandRecord& record, const Reporter& report);
  // QUIT, if a session is open.
  void close();
  // An open session that can carry another message.
  [[nodiscard]] bool usable() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One message over its own connection: the envelope and header values
// checked, the text read and its encoding chosen, all before anything
// connects; then the session, and QUIT. 0 or the first failure's code.
// Without a reporter, to the record's destination as a run of its own.
int smtp_send_message(CommandRecord& record, const Reporter& report);
int smtp_send_message(CommandRecord& record);

// The local address of the connection as "%03d.%03d.%03d.%03d", or "".
std::string local_address_text(const Connection& connection);

}  // namespace brimlet
