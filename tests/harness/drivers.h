#pragma once
// A driver called as the program entry calls it: the logins of its
// control-file records completed by the front end's prompts, its messages
// through a reporter to the record's destination.

#include "app/entry.h"
#include "core/command_record.h"
#include "core/exit_status.h"
#include "front/resolve.h"
#include "support/messages.h"

namespace brimlet {

inline int run_driver(int (*driver)(CommandRecord&, RecordLogins&, const Reporter&), CommandRecord& record) {
  PromptedLogins logins(record, *command_defaults(record.operation).protocol);
  return driver(record, logins, Reporter(record.message_file.view()));
}

// A count's driver (MAILWAITING, EMAIL RETRIEVE) in one number, as the cases
// read it: the failure's code, else the count negated (0 and below).
inline int run_driver(Result (*driver)(CommandRecord&, RecordLogins&, const Reporter&), CommandRecord& record) {
  PromptedLogins logins(record, *command_defaults(record.operation).protocol);
  const Result result = driver(record, logins, Reporter(record.message_file.view()));
  return result.failed() ? result.code : -result.count;
}

}  // namespace brimlet
