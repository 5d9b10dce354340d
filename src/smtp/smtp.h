#pragma once
// The SMTP client: one connection per message.

#include <string>

#include "core/command_record.h"
#include "core/record_logins.h"
#include "net/connection.h"
#include "support/messages.h"

namespace brimlet {

// What sends a control file's messages: one per worker of PARALLEL(n)
// (core/parallel.h), each message on its own connection for now; state a
// sender keeps between its messages (a session carried from one message to
// the next) belongs here.
class SmtpSender {
 public:
  // One message, as smtp_send_message.
  int send(CommandRecord& message, const Reporter& report);
};

// EMAIL SEND: one message, or with a control file one per "to:" record,
// each record logged on as `logins` completes it; the first failure, 0 when
// every message was sent.
int email_send(CommandRecord& record, RecordLogins& logins, const Reporter& report);

// One message over its own connection: the envelope and header values
// checked, the text read and its encoding chosen, all before anything
// connects; then the session, and QUIT. 0 or the first failure's code.
// Without a reporter, to the record's destination as a run of its own.
int smtp_send_message(CommandRecord& record, const Reporter& report);
int smtp_send_message(CommandRecord& record);

// The local address of the connection as "%03d.%03d.%03d.%03d", or "".
std::string local_address_text(const Connection& connection);

}  // namespace brimlet
