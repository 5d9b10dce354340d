#pragma once
// The EMAIL drivers. mail_waiting and email_retrieve return a message count
// negated (their handlers negate it back) or a positive failure code.

#include "front/command_record.h"

namespace brimlet {

int email_send(CommandRecord& record);
int mail_waiting(CommandRecord& record);
int email_retrieve(CommandRecord& record);
int email_delete(CommandRecord& record);

}  // namespace brimlet
