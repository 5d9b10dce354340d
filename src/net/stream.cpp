#include "net/stream.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace brimlet {

IoResult PlainStream::read(char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
    if (n > 0) return {IoStatus::ok, static_cast<std::size_t>(n)};
    if (n == 0) return {IoStatus::closed, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::want_read, 0};
    error_ = errno;
    return {IoStatus::failed, 0};
  }
}

IoResult PlainStream::write(const char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return {IoStatus::ok, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::want_write, 0};
    error_ = errno;
    return {IoStatus::failed, 0};
  }
}

std::string PlainStream::failure() const { return error_ ? std::strerror(error_) : "connection closed"; }

}  // namespace brimlet
