#pragma once
// The POP3 drivers of EMAIL. mail_waiting and email_retrieve end with the
// number of messages waiting or retrieved, or a failure.

#include "core/command_record.h"
#include "core/exit_status.h"
#include "core/record_logins.h"
#include "support/messages.h"

namespace brimlet {

Result mail_waiting(CommandRecord& record, RecordLogins& logins, const Reporter& report);
Result email_retrieve(CommandRecord& record, RecordLogins& logins, const Reporter& report);
int email_delete(CommandRecord& record, RecordLogins& logins, const Reporter& report);

}  // namespace brimlet
