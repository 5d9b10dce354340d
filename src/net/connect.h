#pragma once
// Opening connections: every address of a host tried in order within one
// attempt's limit (45 s or CONNECTTIMEOUT, scaled), three attempts 500 ms
// apart (or as RETRIES and RETRYWAIT say) with their progress lines, and
// the listening side of active FTP data connections.

#include <sys/socket.h>

#include <functional>
#include <string>

#include "net/address.h"
#include "net/connection.h"
#include "net/socks.h"
#include "platform/unique_fd.h"
#include "support/messages.h"

namespace brimlet {

enum class ConnectStatus { connected, unresolved, failed };

// Writes one progress line (the caller knows where they go).
using ProgressFn = std::function<void(const std::string&)>;

// One attempt: resolve `host` and connect to its addresses (IPv6 and IPv4,
// in the resolver's order) in turn, all within `limit_ms` together. With a
// SOCKS proxy the connection goes through it (the last failure's reason in
// last_socks_failure()).
ConnectStatus connect_once(const std::string& host, int port, int limit_ms, Connection& out,
                           int family = AF_UNSPEC, const SocksProxy* socks = nullptr);
// The same to one address (a passive FTP data connection).
ConnectStatus connect_address(const SocketAddress& address, int limit_ms, Connection& out);

// How often a failed attempt is made again, and the pauses between. The
// design's: three attempts, 500 ms apart. With RETRIES or RETRYWAIT given,
// retries + 1 attempts, the pauses starting at RETRYWAIT (or 500 ms) and
// doubling up to kBackoffCap, each drawn between half and all of that so
// that many clients failing together do not come back together.
struct RetryPolicy {
  static constexpr int kBackoffCap = 600000;
  int retries = 2;
  int pause_ms = 500;  // the first pause, before the scale
  bool backoff = false;
  int retries_made = 0;  // by earlier attempts at the same work (an HTTP URL's)
  // The pause before retry number `retry` (from 1), before the scale.
  [[nodiscard]] int pause_before(int retry) const;
};

// Up to retries + 1 attempts with the progress lines "Connected.",
// "Connect Error..." and "Re-Trying Connection...%s". A name that does not
// resolve is not tried again: another attempt would get the same answer.
// `attempts`, when given, receives how many attempts were made.
ConnectStatus connect_with_retries(const std::string& host, int port, const std::string& shown_host,
                                   const ProgressFn& progress, Connection& out, const SocksProxy* socks = nullptr,
                                   const RetryPolicy& policy = {});
// The same with the host and port asked for again before each attempt: a
// rule that chooses them (a proxy or not) may answer otherwise by then.
struct ConnectTarget {
  std::string host;
  int port = 0;
  SocksProxy socks;  // none when empty
};
ConnectStatus connect_with_retries(const std::function<ConnectTarget()>& target, const std::string& shown_host,
                                   const ProgressFn& progress, Connection& out, const RetryPolicy& policy = {},
                                   int* attempts = nullptr);
// Sleeps `design_ms` through the scale.
void retry_pause(int design_ms);

// The opening of a control connection (FTP, SMTP, POP3) with its progress
// line "Connecting to host...%s" and, on failure, the message "Could not
// connect to host [%s]" or "Could not resolve host [%s].", after the SOCKS
// proxy's reason when one refused. 0 or 50.
int connect_control(const std::string& host, int port, const std::string& shown_host,
                    const Reporter& report, Connection& out, const SocksProxy* socks = nullptr,
                    const RetryPolicy& policy = {});

// A listening socket on `local` (its port replaced by one the system
// picks), backlog 1. Invalid on failure.
UniqueFd listen_on(const SocketAddress& local);
// A pending connection of a listening socket, non-blocking; invalid when
// none is waiting. `peer` is where it came from.
UniqueFd accept_from(int listen_fd, SocketAddress& peer);

}  // namespace brimlet
