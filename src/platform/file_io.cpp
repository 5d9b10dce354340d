/*
 * Hands a buffer to write(2) until all of it is taken, going on after short writes, interrupts and
 * a full non-blocking descriptor.
 */
#include "platform/file_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace brimlet {

int write_fully(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // An output left non-blocking by whoever started us.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
      continue;
    }
    // A write that returns 0 sets no errno, so EIO stands in.
    return n < 0 ? errno : EIO;
  }
  return 0;
}

}  // namespace brimlet
