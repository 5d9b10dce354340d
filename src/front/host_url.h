#pragma once

#include "front/command_record.h"

namespace brimlet {

// The host and URL step: a HOSTFILE written as a URL ("ftp://host/path",
// "http://host/path", or a dotted name before the first "/") yields `host`,
// and for FTP and POP3 the host path in `host_file`. For FTP and POP3 a port
// written after the host name ("host:2121") becomes `port`.
void split_host_url(CommandRecord& record);

}  // namespace brimlet
