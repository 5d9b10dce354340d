#pragma once
// The POP3 drivers of EMAIL. mail_waiting and email_retrieve return a
// message count negated (their handlers negate it back) or a positive
// failure code.

#include "core/command_record.h"
#include "core/record_logins.h"

namespace brimlet {

int mail_waiting(CommandRecord& record, RecordLogins& logins);
int email_retrieve(CommandRecord& record, RecordLogins& logins);
int email_delete(CommandRecord& record, RecordLogins& logins);

}  // namespace brimlet
