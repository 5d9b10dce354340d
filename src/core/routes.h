#pragma once
// The SOCKS proxy of a command's connections: SOCKSPROXY (keyword, control
// file or profile), else one that ALL_PROXY names as socks5:// or socks5h://
// unless PROXYHOST(none) or SOCKSPROXY(none) turned the environment off or
// no_proxy lists the host.

#include <string_view>

#include "core/command_record.h"
#include "core/refusal.h"
#include "net/socks.h"

namespace brimlet {

// The proxy for a connection to `host`:`port` (empty: none).
SocksProxy socks_route(const CommandRecord& record, std::string_view host, int port);

// "Invalid SOCKS proxy (%s)." for a SOCKSPROXY that names none.
Refusal check_socks_proxy(const CommandRecord& record);

}  // namespace brimlet
