#pragma once

#include "core/command_record.h"
#include "core/keywords.h"
#include "platform/exit_code.h"

namespace brimlet {

// kInvalidUrl is the result of a URL whose port is no port (1 to 65535),
// whose host is malformed, or whose user id, password or path decodes to a
// control character.

// The host and URL step: a HOSTFILE written as a URL ("ftp://host/path",
// "ftps://[::1]:990/path", "http://host/path", or a dotted name before the
// first "/") yields `host`, and for FTP and POP3 the host path in
// `host_file`, percent-decoded when the URL has a scheme. For FTP and POP3
// a port written after the host of a URL with a scheme becomes `port`, and
// for FTP an ftps:// URL means implicit TLS. The URL's user id and password
// are taken as with take_url_credentials. With `host_given` (HOST was given
// as a keyword) a HOSTFILE without a scheme (ftp://, ftps://, http://,
// https://) is a path and stays whole. 0; kInvalidUrl (nothing changes
// then), or 5 with `refusal` set (a user id or password too long, an
// ftps:// URL with TLS(no)); the caller says so.
int split_host_url(CommandRecord& record, bool host_given, Refusal& refusal);
inline int split_host_url(CommandRecord& record, bool host_given = false) {
  Refusal ignored;
  return split_host_url(record, host_given, ignored);
}

// "user[:password]@" of the URL in `host_file`: the user id becomes
// `userid` when none is set (its password, when the URL has one, becomes
// `password` unless one is set), or gives its password to the same
// `userid`; the userinfo is then removed from `host_file`, so that no line
// shows it. 0, or 5 with `refusal` set when a value is too long for its
// field.
int take_url_credentials(CommandRecord& record, Refusal& refusal);

}  // namespace brimlet
