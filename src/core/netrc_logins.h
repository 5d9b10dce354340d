#pragma once
// The user id and password a command takes from the user's .netrc file when
// the command line, the control file and the profile gave none: only for
// the host it names, read once in a run, and not at all with NETRC(no).

#include <string_view>

#include "core/command_record.h"
#include "core/refusal.h"

namespace brimlet {

// Fills an empty user id (with its password) or, for a user id already
// known, an empty password from the entry for `host`:`port`. The default
// entry serves FTP only (`with_default`): a login for any host must never
// turn on SMTP AUTH or go to every web server as Basic authorisation. A refusal when
// the file cannot be used (one others may read that holds passwords) or a
// value does not fit its field; nothing changes then.
Refusal logins_from_netrc(CommandRecord& record, std::string_view host, int port, bool with_default);

}  // namespace brimlet
