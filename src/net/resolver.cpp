#include "net/resolver.h"

#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace brimlet {

namespace {

struct Lookup {
  std::string host;
  int family = AF_UNSPEC;
  // Filled by the resolver thread under the queue's mutex.
  bool done = false;
  bool found = false;
  std::vector<SocketAddress> addresses;
};

// The queue the resolver thread serves. Held through a shared_ptr by the
// thread itself, so it outlives every static destructor at exit.
struct ResolverQueue {
  std::mutex mutex;
  std::condition_variable wake;    // a lookup was queued
  std::condition_variable answer;  // a lookup is done
  std::deque<std::shared_ptr<Lookup>> pending;
};

bool lookup(const std::string& host, int family, int flags, std::vector<SocketAddress>& out) {
  addrinfo hints {};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    out.emplace_back(a->ai_addr, a->ai_addrlen);
  }
  ::freeaddrinfo(found);
  return !out.empty();
}

void serve(std::shared_ptr<ResolverQueue> queue) {
  for (;;) {
    std::shared_ptr<Lookup> job;
    {
      std::unique_lock<std::mutex> lock(queue->mutex);
      queue->wake.wait(lock, [&] { return !queue->pending.empty(); });
      job = queue->pending.front();
      queue->pending.pop_front();
    }
    std::vector<SocketAddress> addresses;
    bool found = lookup(job->host, job->family, 0, addresses);
    {
      std::lock_guard<std::mutex> lock(queue->mutex);
      job->found = found;
      job->addresses = std::move(addresses);
      job->done = true;
    }
    queue->answer.notify_all();
  }
}

std::shared_ptr<ResolverQueue> resolver_queue() {
  static std::shared_ptr<ResolverQueue> queue = [] {
    auto q = std::make_shared<ResolverQueue>();
    // The one helper thread lives as long as the process.
    std::thread(serve, q).detach();
    return q;
  }();
  return queue;
}

bool is_dotted(const std::string& name) {
  for (char c : name)
    if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

ResolveStatus resolve_host(const std::string& written, int port, int family, int limit_ms,
                           std::vector<SocketAddress>& addresses) {
  addresses.clear();
  // "[::1]" is how an IPv6 address is written beside a port.
  const std::string host = written.size() > 2 && written.front() == '[' && written.back() == ']'
                               ? written.substr(1, written.size() - 2)
                               : written;
  if (host.empty()) return ResolveStatus::not_found;
  // A numeric address needs no lookup, and digits and dots alone are never
  // looked up by name.
  if (!lookup(host, family, AI_NUMERICHOST, addresses)) {
    if (is_dotted(host)) return ResolveStatus::not_found;
    auto queue = resolver_queue();
    auto job = std::make_shared<Lookup>();
    job->host = host;
    job->family = family;
    std::unique_lock<std::mutex> lock(queue->mutex);
    queue->pending.push_back(job);
    queue->wake.notify_one();
    auto until = [&] { return job->done; };
    if (limit_ms < 0) {
      queue->answer.wait(lock, until);
    } else if (!queue->answer.wait_for(lock, std::chrono::milliseconds(limit_ms), until)) {
      return ResolveStatus::timed_out;
    }
    if (!job->found) return ResolveStatus::not_found;
    addresses = job->addresses;
  }
  for (SocketAddress& a : addresses) a.set_port(port);
  return ResolveStatus::ok;
}

}  // namespace brimlet
