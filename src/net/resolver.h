#pragma once
// Name resolution within a limit. A numeric address is converted at once;
// a name is looked up on one helper thread shared by the whole process
// (getaddrinfo cannot be interrupted), so the caller regains control at its
// limit and a late answer is simply dropped.

#include <string>
#include <vector>

#include "net/address.h"

namespace brimlet {

enum class ResolveStatus { ok, not_found, timed_out };

// Every address of `host` for `port` (`family` AF_INET, AF_INET6 or
// AF_UNSPEC), in the resolver's order.
ResolveStatus resolve_host(const std::string& host, int port, int family, int limit_ms,
                           std::vector<SocketAddress>& addresses);

}  // namespace brimlet
