/*
 * Opens TCP connections under a time limit, directly or through a SOCKS proxy, and retries them by
 * policy. connect_control reports to the user and calls connect_with_retries, which calls
 * connect_once for each attempt; that one resolves the name and tries the addresses in turn. A
 * single Deadline passes down through lookup, connect and proxy dialogue. The proxy path leaves
 * its reason in the last SOCKS failure text, which connect_control reads afterwards. listen_on and
 * accept_from serve the opposite direction, where the peer connects to us.
 */
#include "net/connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "net/idn.h"
#include "net/limits.h"
#include "net/resolver.h"
#include "platform/exit_code.h"
#include "support/messages.h"

namespace brimlet {

namespace {

// The design's host name limit; a longer name is refused, not cut.
constexpr std::size_t kHostNameLimit = 299;

// Socket values 0 to 2 would be taken for standard descriptors (and 0 for
// "no connection" by older callers): keep new sockets above them.
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // Takes the lowest free descriptor from 3 up: a socket that came as 1 may become 3, and 1 is
  // closed. If the duplication fails the result is -1, which callers see as an invalid socket.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// One address within the deadline; a connected non-blocking socket or
// nothing.
UniqueFd connect_to_address(const SocketAddress& address, const Deadline& deadline) {
  // Non-blocking, so that connect returns at once with EINPROGRESS and the wait happens in poll,
  // where the deadline can bound it.
  UniqueFd fd(above_stdio(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
  if (!fd.valid()) return {};
  if (::connect(fd.get(), address.get(), address.length()) == 0) return fd;
  if (errno != EINPROGRESS) return {};
  for (;;) {
    pollfd p{fd.get(), POLLOUT, 0};
    int n = ::poll(&p, 1, deadline.remaining_ms());
    // A signal restarts the wait with the time still left, not with the full limit.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // poll also wakes for a connection that failed; SO_ERROR tells the two apart.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {};
  return fd;
}

// A numeric host ("192.0.2.1", "::1"), which even socks5h sends as an address.
bool is_address_literal(const std::string& host) {
  // Sized for the larger IPv6 form; the parsed bytes are dropped and only the success of the parse
  // counts.
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Declared ahead because connect_via_socks reaches the proxy itself through this function.
ConnectStatus direct_connect(const std::string& ascii, int port, const Deadline& deadline, Connection& out,
                             int family);

// Through the proxy: the proxy's own connection, then its dialogue to the
// host, by name (socks5h) or by each of its addresses in turn.
ConnectStatus connect_via_socks(const std::string& host, int port, const Deadline& deadline, Connection& out,
                                int family, const SocksProxy& socks) {
  // Cleared first, so that a reason from an earlier attempt is not reported for this one.
  set_last_socks_failure({});
  std::vector<SocketAddress> addresses;
  const bool by_name = socks.remote_dns && !is_address_literal(host);
  if (!by_name) {
    ResolveStatus resolved = resolve_host(host, port, family, deadline.remaining_ms(), addresses);
    if (resolved == ResolveStatus::not_found) return ConnectStatus::unresolved;
    if (resolved == ResolveStatus::timed_out) return ConnectStatus::failed;
  } else {
    // The empty address only makes the loop below run once; socks_connect is given the name
    // instead.
    addresses.emplace_back();  // one try, by name
  }
  std::string why;
  for (const SocketAddress& address : addresses) {
    Connection tunnel;
    // An unreachable proxy ends the whole try, as the remaining addresses would go through the
    // same proxy.
    if (direct_connect(socks.host, socks.port, deadline, tunnel, AF_UNSPEC) != ConnectStatus::connected) {
      set_last_socks_failure("the SOCKS proxy " + socks.shown() + " could not be reached");
      return ConnectStatus::failed;
    }
    const SocksResult r = socks_connect(tunnel, socks, by_name ? host : std::string(), address, port, deadline, why);
    if (r == SocksResult::connected) {
      // out is assigned only once the dialogue has succeeded; a tunnel that failed is dropped at
      // the end of its pass.
      out = std::move(tunnel);
      return ConnectStatus::connected;
    }
    set_last_socks_failure(why);
    // A login refused, a proxy that speaks no SOCKS: no other address helps.
    if (r != SocksResult::refused || deadline.remaining_ms() == 0) break;
  }
  return ConnectStatus::failed;
}

}  // namespace

ConnectStatus connect_once(const std::string& host, int port, int limit_ms, Connection& out, int family,
                           const SocksProxy* socks) {
  // Closed before the arguments are checked, so a failure of any kind leaves no earlier connection
  // in out.
  out.close();
  if (host.size() > kHostNameLimit || port < 1 || port > 65535) return ConnectStatus::failed;
  // A name in another script is looked up in its ASCII form; one that has
  // none is as unknown as a name no server has.
  std::string ascii;
  if (!ascii_host_name(host, ascii)) return ConnectStatus::unresolved;
  // One limit shared by the lookup and all addresses: a slow first address leaves less time for
  // the next.
  const Deadline deadline(limit_ms);
  if (socks && !socks->empty()) return connect_via_socks(ascii, port, deadline, out, family, *socks);
  return direct_connect(ascii, port, deadline, out, family);
}

namespace {

ConnectStatus direct_connect(const std::string& ascii, int port, const Deadline& deadline, Connection& out,
                             int family) {
  std::vector<SocketAddress> addresses;
  ResolveStatus resolved = resolve_host(ascii, port, family, deadline.remaining_ms(), addresses);
  if (resolved == ResolveStatus::not_found) return ConnectStatus::unresolved;
  if (resolved == ResolveStatus::timed_out) return ConnectStatus::failed;
  for (const SocketAddress& address : addresses) {
    UniqueFd fd = connect_to_address(address, deadline);
    if (fd.valid()) {
      out = Connection(std::move(fd));
      return ConnectStatus::connected;
    }
    // With the time used up, further addresses would get a wait of zero, so they are not tried.
    if (deadline.remaining_ms() == 0) break;
  }
  return ConnectStatus::failed;
}

}  // namespace

ConnectStatus connect_address(const SocketAddress& address, int limit_ms, Connection& out) {
  out.close();
  UniqueFd fd = connect_to_address(address, Deadline(limit_ms));
  if (!fd.valid()) return ConnectStatus::failed;
  out = Connection(std::move(fd));
  return ConnectStatus::connected;
}

int RetryPolicy::pause_before(int retry) const {
  if (!backoff || pause_ms <= 0) return pause_ms;
  std::int64_t pause = pause_ms;
  // The first retry waits the base pause and each later one doubles it: with pause_ms 1000, retry
  // 3 gives 4000 if the cap allows. Stopping at the cap, in 64 bits, keeps a high retry number
  // from overflowing.
  for (int i = 1; i < retry && pause < kBackoffCap; ++i) pause *= 2;
  pause = std::min<std::int64_t>(pause, kBackoffCap);
  // Equal jitter: never less than half the step, so the back-off still grows.
  thread_local std::minstd_rand random(static_cast<unsigned>(
      static_cast<std::size_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      std::hash<std::thread::id>{}(std::this_thread::get_id())));
  // A step of 4000 yields 2000 plus 0 to 2000. Subtracting half, rather than adding it twice,
  // keeps the odd millisecond of an uneven step within reach.
  const std::int64_t half = pause / 2;
  return static_cast<int>(half + std::uniform_int_distribution<std::int64_t>(0, pause - half)(random));
}

void retry_pause(int design_ms) {
  if (design_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(design_ms)));
}

ConnectStatus connect_with_retries(const std::string& host, int port, const std::string& shown_host,
                                   const ProgressFn& progress, Connection& out, const SocksProxy* socks,
                                   const RetryPolicy& policy) {
  // A null proxy becomes an empty SocksProxy, which connect_once treats as a direct connection.
  // The lambda's references are good because it is called only during this call.
  return connect_with_retries([&] { return ConnectTarget{host, port, socks ? *socks : SocksProxy{}}; }, shown_host,
                              progress, out, policy);
}

ConnectStatus connect_with_retries(const std::function<ConnectTarget()>& target, const std::string& shown_host,
                                   const ProgressFn& progress, Connection& out, const RetryPolicy& policy,
                                   int* attempts) {
  // Retries already made elsewhere count against the policy: 5 retries with 2 made leave 4
  // attempts, the first one included. With more made than allowed, the loop may not run at all and
  // the result is failed.
  const int last = policy.retries - policy.retries_made + 1;
  for (int attempt = 1; attempt <= last; ++attempt) {
    if (attempts) *attempts = attempt;
    // Asked anew before each attempt, so the caller can supply another host, port or proxy after a
    // failure.
    const ConnectTarget to = target();
    ConnectStatus s = connect_once(to.host, to.port, wait_ms(Wait::connect_attempt), out, AF_UNSPEC, &to.socks);
    if (s == ConnectStatus::connected) {
      progress("Connected.");
      return s;
    }
    // A name that does not resolve ends the loop at once, without a pause or another attempt.
    if (s == ConnectStatus::unresolved) return s;
    progress("Connect Error...");
    // The design pauses and says it tries again after its last attempt too;
    // a back-off that can reach minutes does not wait for nothing.
    if (policy.backoff && attempt == last) break;
    // Numbered across calls: with 2 retries made before, the pause after the first attempt here is
    // that of retry 3, so the back-off carries on where it stood.
    retry_pause(policy.pause_before(policy.retries_made + attempt));
    progress("Re-Trying Connection..." + shown_host);
  }
  return ConnectStatus::failed;
}

int connect_control(const std::string& host, int port, const std::string& shown_host, const Reporter& report,
                    Connection& out, const SocksProxy* socks, const RetryPolicy& policy) {
  write_progress(report, "Connecting to host...%s", shown_host.c_str());
  // Passed as an argument to "%s", so a percent sign in a host name is not read as a format.
  auto progress = [&report](const std::string& line) { write_progress(report, "%s", line.c_str()); };
  ConnectStatus s = connect_with_retries(host, port, shown_host, progress, out, socks, policy);
  if (s == ConnectStatus::connected) return 0;
  // The proxy's reason comes before the general error. It is empty when the lookup of the host
  // itself failed, and then only the general line appears.
  if (socks && !socks->empty() && !last_socks_failure().empty())
    write_error(report, "Through the SOCKS proxy %s: %s.", socks->shown().c_str(), last_socks_failure().c_str());
  if (s == ConnectStatus::unresolved)
    write_error(report, "Could not resolve host [%s].", shown_host.c_str());
  else
    write_error(report, "Could not connect to host [%s]", shown_host.c_str());
  return kNoConnection;
}

UniqueFd listen_on(const SocketAddress& local) {
  if (local.empty()) return {};
  SocketAddress address = local;
  // Port 0 lets the system pick a free port on the same local address; the caller's own address
  // object keeps its port. SocketAddress::local_of on the returned socket tells which port was
  // picked.
  address.set_port(0);
  UniqueFd fd(above_stdio(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
  if (!fd.valid()) return {};
  if (::bind(fd.get(), address.get(), address.length()) != 0 || ::listen(fd.get(), 1) != 0) return {};
  return fd;
}

UniqueFd accept_from(int listen_fd, SocketAddress& peer) {
  sockaddr_storage from {};
  socklen_t len = sizeof from;
  // The listener from listen_on is non-blocking, so with no connection waiting this fails at once,
  // giving an empty UniqueFd and leaving peer untouched. The flags are named again because on
  // Linux an accepted socket does not inherit them.
  int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return {};
  peer = SocketAddress(reinterpret_cast<sockaddr*>(&from), len);
  return UniqueFd(above_stdio(fd));
}

}  // namespace brimlet
