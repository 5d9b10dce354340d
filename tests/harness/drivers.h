#pragma once
// A driver called as the program entry calls it: the logins of its
// control-file records completed by the front end's prompts.

#include "core/command_record.h"
#include "front/resolve.h"

namespace brimlet {

inline int run_driver(int (*driver)(CommandRecord&, RecordLogins&), CommandRecord& record) {
  PromptedLogins logins(record);
  return driver(record, logins);
}

}  // namespace brimlet
