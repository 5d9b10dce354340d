// Reference HTTP/1.0 GET: the status and header block are read into the
// block buffer, the body follows through the same recv/write loop as the
// FTP reference.
#include <fcntl.h>

#include "ref.h"

// Fetches one path over HTTP and stores the body in a local file. It reads until the blank line
// that ends the headers, checks for status 200, writes the body bytes that came along with the
// headers, then copies until the server closes.
int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: http_get HOST PORT PATH LOCAL\n");
    return 2;
  }
  int sock = connect_to(ipv4(argv[1], std::atoi(argv[2])));
  std::string request = std::string("GET ") + argv[3] + " HTTP/1.0\r\nHost: " + argv[1] + ":" + argv[2] +
                        "\r\nAccept: */*\r\n\r\n";
  write_all(sock, request.data(), request.size());

  std::vector<char> block(kBlock);
  std::size_t have = 0;
  std::size_t body = 0;
  for (;;) {
    if (have == block.size()) {
      errno = 0;
      die("header block larger than the buffer");
    }
    ssize_t n = ::recv(sock, block.data() + have, block.size() - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("response head");
    have += static_cast<std::size_t>(n);
    std::string_view seen(block.data(), have);
    // The search covers everything received so far, so a terminator split between two reads is
    // still found.
    auto end = seen.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      body = end + 4;
      break;
    }
  }
  std::string_view status(block.data(), have);
  if (status.substr(0, 9).find("HTTP/1.") != 0 || status.substr(9, 3) != "200") {
    errno = 0;
    die("status: " + std::string(status.substr(0, status.find("\r\n"))));
  }
  // Opened only after a 200, so an error answer does not truncate an existing file.
  int out = ::open(argv[4], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) die(argv[4]);
  // Must precede copy_to_eof, which overwrites the block. With 1000 bytes read and body at 200,
  // 800 are written here.
  write_all(out, block.data() + body, have - body);
  copy_to_eof(sock, out, block);
  ::close(sock);
  if (::close(out) != 0) die("close");
  return 0;
}
