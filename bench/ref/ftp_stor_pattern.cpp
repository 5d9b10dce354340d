// FTP STOR with a chosen send pattern, to compare how the way a sender
// hands bytes to the socket changes the receiver's pace:
//   rw:N          read(2) N bytes, send(2) them (the plain loop)
//   sendfile:N    sendfile(2) N bytes per call (0: the whole file at once)
//   splice:N      splice(2) file -> pipe of N bytes -> socket
// followed by options, comma-separated:
//   nonblock      a non-blocking socket, poll(2) for POLLOUT on EAGAIN
//   lowat=N       TCP_NOTSENT_LOWAT
//   sndbuf=N      SO_SNDBUF
// e.g. "sendfile:262144,nonblock" is the product's pattern before tuning.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>

#include "ref.h"

namespace {

// Uploads one file over FTP with the send loop and socket options chosen by the last argument, so
// that runs differ only in how the sender behaves. The pattern is parsed before any connection is
// made; login, data set-up, STOR and its opening reply then follow in that order. One of three
// loops pushes the file into the data socket, and all three share the poll wait that a
// non-blocking socket needs. A zero lowat or sndbuf leaves the system's setting alone.
struct Pattern {
  std::string kind;
  std::size_t size = 0;
  bool nonblock = false;
  int lowat = 0;
  int sndbuf = 0;
};

// Splits the text at commas: the first part gives the loop and its size, each later part an
// option. "sendfile:262144,nonblock" yields kind "sendfile", size 262144 and nonblock set. A part
// without ":" or "=" has the value 0, and a trailing comma makes an empty part, which is refused
// as an unknown option.
Pattern parse(const std::string& text) {
  Pattern p;
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    std::size_t sep = part.find_first_of(":=");
    std::string key = part.substr(0, sep);
    std::size_t value = sep == std::string::npos ? 0 : std::strtoull(part.c_str() + sep + 1, nullptr, 10);
    if (first) {
      p.kind = key;
      p.size = value;
      first = false;
    } else if (key == "nonblock") {
      p.nonblock = true;
    } else if (key == "lowat") {
      p.lowat = static_cast<int>(value);
    } else if (key == "sndbuf") {
      p.sndbuf = static_cast<int>(value);
    } else {
      // die() prints strerror(errno) when errno is set, so it is cleared for errors that no system
      // call caused.
      errno = 0;
      die("unknown option " + key);
    }
    start = end + 1;
  }
  if (p.kind != "rw" && p.kind != "sendfile" && p.kind != "splice") {
    errno = 0;
    die("unknown pattern " + p.kind);
  }
  // A zero block would make the read loop take its first empty read for the end of the file; only
  // sendfile has a meaning for 0.
  if (p.kind != "sendfile" && p.size == 0) {
    errno = 0;
    die("pattern needs a size");
  }
  return p;
}

// Waits without a time limit. An error or hang-up on the socket also ends the wait, and the
// caller's next send then reports it.
void wait_writable(int fd) {
  pollfd pfd{fd, POLLOUT, 0};
  while (::poll(&pfd, 1, -1) < 0)
    if (errno != EINTR) die("poll");
}

// Sends `n` bytes of `buf`, waiting as the socket's mode asks.
void send_all(int fd, const char* buf, std::size_t n) {
  while (n > 0) {
    // With MSG_NOSIGNAL a peer that has closed gives EPIPE, which reaches die(), instead of a
    // SIGPIPE that ends the process silently.
    ssize_t k = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno == EAGAIN) {
      wait_writable(fd);
      continue;
    }
    if (k <= 0) die("send");
    buf += k;
    n -= static_cast<std::size_t>(k);
  }
}

void run_rw(int data, int in, std::size_t block) {
  std::vector<char> buf(block);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("read");
    if (n == 0) return;
    send_all(data, buf.data(), static_cast<std::size_t>(n));
  }
}

void run_sendfile(int data, int in, off_t size, std::size_t chunk) {
  off_t offset = 0;
  while (offset < size) {
    std::size_t want = static_cast<std::size_t>(size - offset);
    // With 600000 bytes and a chunk of 262144 the calls ask for 262144, 262144 and 75712.
    if (chunk != 0 && want > chunk) want = chunk;
    // The kernel advances offset by what it sent, so a short call or a retry resumes at the right
    // byte.
    ssize_t n = ::sendfile(data, in, &offset, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      wait_writable(data);
      continue;
    }
    if (n <= 0) die("sendfile");
  }
}

void run_splice(int data, int in, std::size_t chunk) {
  int ends[2];
  if (::pipe(ends) != 0) die("pipe");
  if (::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(chunk)) < 0) die("F_SETPIPE_SZ");
  for (;;) {
    ssize_t in_pipe = ::splice(in, nullptr, ends[1], nullptr, chunk, SPLICE_F_MOVE);
    if (in_pipe < 0 && errno == EINTR) continue;
    if (in_pipe < 0) die("splice from file");
    if (in_pipe == 0) break;
    // The pipe is drained completely before the file is read again; otherwise the next splice into
    // it could block with nobody left to empty it.
    while (in_pipe > 0) {
      ssize_t out = ::splice(ends[0], nullptr, data, nullptr, static_cast<std::size_t>(in_pipe),
                             SPLICE_F_MOVE | SPLICE_F_MORE);
      if (out < 0 && errno == EINTR) continue;
      if (out < 0 && errno == EAGAIN) {
        wait_writable(data);
        continue;
      }
      if (out <= 0) die("splice to socket");
      in_pipe -= out;
    }
  }
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: ftp_stor_pattern HOST PORT USER PASS REMOTE LOCAL active|passive PATTERN\n");
    return 2;
  }
  Pattern pattern = parse(argv[8]);
  // The shared parser accepts exactly 8 arguments, so the pattern is hidden from it by the count.
  FtpArgs a = ftp_args(8, argv, "ftp_stor_pattern");
  Control c = ftp_login(a);
  int in = ::open(a.local, O_RDONLY);
  if (in < 0) die(a.local);
  struct stat st{};
  if (::fstat(in, &st) != 0) die("fstat");
  DataSetup setup = ftp_data_setup(c, a.passive);
  c.send(std::string("STOR ") + a.remote);
  std::string opening;
  if (c.reply(&opening) / 100 != 1) {  // 150, or 125 from servers whose connection is open already
    errno = 0;
    die("STOR answered: " + opening);
  }
  int data = ftp_data_open(setup);
  if (pattern.lowat > 0 && ::setsockopt(data, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &pattern.lowat, sizeof pattern.lowat))
    die("TCP_NOTSENT_LOWAT");
  if (pattern.sndbuf > 0 && ::setsockopt(data, SOL_SOCKET, SO_SNDBUF, &pattern.sndbuf, sizeof pattern.sndbuf))
    die("SO_SNDBUF");
  // Set only now, because the connect or accept behind the data socket relies on blocking mode.
  if (pattern.nonblock) ::fcntl(data, F_SETFL, ::fcntl(data, F_GETFL) | O_NONBLOCK);
  if (pattern.kind == "rw")
    run_rw(data, in, pattern.size);
  else if (pattern.kind == "sendfile")
    run_sendfile(data, in, st.st_size, pattern.size);
  else
    run_splice(data, in, pattern.size);
  ::close(data);
  ::close(in);
  // Closing the data connection marks the end of the file for the server, so its 226 can be
  // awaited only after the close.
  c.expect("", 226);
  c.expect("QUIT", 221);
  return 0;
}
