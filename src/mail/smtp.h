#pragma once
// The SMTP client: one connection per message.

#include <string>

#include "front/command_record.h"

namespace brimlet {

int smtp_send_message(CommandRecord& record);
int smtp_connect(CommandRecord& record);

// Sends a command line and reads its reply's first line within
// `limit_seconds`; a reply beginning "4" is retried, at most three sends in
// all, unless `retry` is false. False when no reply came.
bool smtp_command(int socket, const std::string& command, int limit_seconds, bool retry, std::string& reply);

// The local address of the connection as "%03d.%03d.%03d.%03d", or "".
std::string local_address_text(int socket);

}  // namespace brimlet
