#pragma once
// The logon of a control-file record that logs on by itself (HTTP, EMAIL
// SEND, the POP3 commands). The protocols' record loops call complete() for
// each record after its keywords are applied to its copy; what is still
// missing may be asked for at the console, which is the front end's
// business: the program entry hands the front end's implementation to the
// driver.

#include <string>

#include "core/command_record.h"

namespace brimlet {

class RecordLogins {
 public:
  // Gives `copy` the user id and password it logs on with. `rest` is the
  // record's keyword text. 0; 2 when a prompt was left (Escape, the end of
  // input); 5 when a value does not fit its field (said already).
  virtual int complete(CommandRecord& copy, const std::string& rest) = 0;

 protected:
  RecordLogins() = default;
  RecordLogins(const RecordLogins&) = default;
  RecordLogins& operator=(const RecordLogins&) = default;
  ~RecordLogins() = default;
};

}  // namespace brimlet
