/*
 * Runs a transfer on a second thread in lockstep with the caller: the caller posts go_signal, the
 * worker takes one step and answers with done_signal. The caller's time limit applies to each
 * step, not the whole transfer. The stop event ends the waits for the socket, and the worker is
 * joined before the block is handed back.
 */
#include "net/worker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "net/limits.h"

namespace brimlet {

void Signal::post() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_ = true;
  }
  cv_.notify_all();
}

// The predicate covers both a spurious wakeup and a post that came before the wait. Posts don't
// add up: two before one wait release only that wait.
int Signal::wait(int limit_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool posted;
  if (limit_ms < 0) {
    cv_.wait(lock, [this] { return posted_; });
    posted = true;
  } else {
    posted = cv_.wait_for(lock, std::chrono::milliseconds(limit_ms), [this] { return posted_; });
  }
  posted_ = false;
  return posted ? 1 : 0;
}

StopEvent::StopEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Nothing here reads the counter back, so the descriptor stays readable and later polls see the
// stop too.
void StopEvent::set() {
  std::uint64_t one = 1;
  if (fd_.valid()) {
    ssize_t ignored = ::write(fd_.get(), &one, sizeof one);
    (void)ignored;
  }
}

bool StopEvent::is_set() const {
  pollfd p{fd_.get(), POLLIN, 0};
  return fd_.valid() && ::poll(&p, 1, 0) > 0;
}

namespace {

// Waits until `fd` is ready for `events` or the stop event is set. true
// when the socket is ready.
bool wait_ready(WorkerBlock& block, int fd, short events) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {block.stop.fd(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Stop is tested first, so it wins when both are ready. Any socket event counts as ready,
    // errors included; the recv or send that follows then reports the errno.
    if (p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

}  // namespace

long recv_some(WorkerBlock& block, char* buffer, std::size_t length, bool peek) {
  for (;;) {
    if (!wait_ready(block, block.worker_socket, POLLIN)) return -1;
    // MSG_DONTWAIT matters even after poll: if the bytes are gone, EAGAIN leads back to the poll
    // that stop can wake.
    ssize_t got = ::recv(block.worker_socket, buffer, length, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    block.io_error = errno;
    return -1;
  }
}

bool send_all(WorkerBlock& block, const char* data, std::size_t length) {
  std::size_t sent = 0;
  while (sent < length) {
    if (!wait_ready(block, block.worker_socket, POLLOUT)) return false;
    // A partial send moves the offset: if 4 of 10 bytes go out, the next call offers the other 6.
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE.
    ssize_t n = ::send(block.worker_socket, data + sent, length - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    block.io_error = n < 0 ? errno : EPIPE;
    return false;
  }
  return true;
}

bool write_all_fd(WorkerBlock& block, int fd, const char* data, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(fd, data + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so EIO stands in and the loop ends.
    block.write_error = n < 0 ? errno : EIO;
    return false;
  }
  return true;
}

int supervise_transfer(CommandRecord& record, WorkerBlock& block, DataWorker& worker) {
  block.command_record = &record;
  record.transfer_running = 1;
  std::thread thread;
  try {
    thread = std::thread([&block, &worker, &record] {
      worker.begin(block);
      block.done_signal.post();
      for (;;) {
        block.go_signal.wait(-1);
        if (block.stop.is_set()) return;  // the caller gave up at its limit
        bool more = worker.step(block);
        if (!more && !block.stop.is_set()) {
          worker.finish(block);
          // Cleared before the post, so the caller reads it after its wait.
          record.transfer_running = 0;
        }
        block.done_signal.post();
        if (!more) return;
      }
    });
  } catch (const std::system_error&) {
    record.transfer_running = 0;
    return kTransferNoWorker;
  }

  // Taken before the loop, or the first step's wait would return on this post and run one step
  // ahead.
  block.done_signal.wait(-1);  // the worker's start signal
  int outcome = kTransferDone;
  // With step() giving true, true, false, go is posted three times; the third round clears
  // transfer_running and ends the loop.
  while (record.transfer_running == 1) {
    block.go_signal.post();
    if (block.done_signal.wait(scaled_ms(60000)) == 0) {
      outcome = kTransferTimedOut;
      break;
    }
  }
  if (outcome == kTransferTimedOut) {
    // Every wait of the worker includes the stop event: it returns at once
    // and is joined, so it touches nothing of ours afterwards.
    block.stop.set();
    // Posted after stop is set, so a worker waiting for go wakes, sees the stop and returns
    // without another step.
    block.go_signal.post();
  }
  thread.join();
  record.transfer_running = 0;
  return outcome;
}

}  // namespace brimlet
