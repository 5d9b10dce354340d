#pragma once
// The SMTP client: one connection per message.

#include <string>

#include "core/command_record.h"
#include "core/record_logins.h"
#include "net/connection.h"
#include "support/messages.h"

namespace brimlet {

// EMAIL SEND: one message, or with a control file one per "to:" record,
// each record logged on as `logins` completes it; the first failure, 0 when
// every message was sent.
int email_send(CommandRecord& record, RecordLogins& logins, const Reporter& report);

// One message; without a reporter, to the record's destination as a run of
// its own.
int smtp_send_message(CommandRecord& record, const Reporter& report);
int smtp_send_message(CommandRecord& record);
int smtp_connect(CommandRecord& record, const Reporter& report, Connection& connection);

// Sends a command line and reads its whole reply, the first line within
// `limit_seconds`; `reply` is the reply's first line. A reply beginning "4"
// is retried, at most three sends in all, unless `retry` is false. False
// when no reply came.
bool smtp_command(Connection& connection, const std::string& command, int limit_seconds, bool retry,
                  std::string& reply);

// The local address of the connection as "%03d.%03d.%03d.%03d", or "".
std::string local_address_text(const Connection& connection);

}  // namespace brimlet
