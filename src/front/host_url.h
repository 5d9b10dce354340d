#pragma once

#include "front/command_record.h"

namespace brimlet {

// The result of a URL whose port is no port (1 to 65535).
inline constexpr int kInvalidUrl = 112;

// The host and URL step: a HOSTFILE written as a URL ("ftp://host/path",
// "http://host/path", or a dotted name before the first "/") yields `host`,
// and for FTP and POP3 the host path in `host_file`. For FTP and POP3 a port
// written after the host name of an ftp: URL ("ftp://host:2121/") becomes
// `port`. With `host_given` (HOST was given as a keyword) a HOSTFILE
// without a scheme (ftp://, http://, https://) is a path and stays whole.
// 0, or kInvalidUrl when the host name is followed by a port that is not a
// number from 1 to 65535 (nothing changes then); the caller says so.
int split_host_url(CommandRecord& record, bool host_given = false);

}  // namespace brimlet
