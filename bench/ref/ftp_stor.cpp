// Reference FTP STOR: the file goes out with sendfile(2), the kernel
// copying from the page cache straight into the socket.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>

#include "ref.h"

int main(int argc, char** argv) {
  FtpArgs a = ftp_args(argc, argv, "ftp_stor");
  Control c = ftp_login(a);
  int in = ::open(a.local, O_RDONLY);
  if (in < 0) die(a.local);
  struct stat st{};
  if (::fstat(in, &st) != 0) die("fstat");
  DataSetup setup = ftp_data_setup(c, a.passive);
  c.send(std::string("STOR ") + a.remote);
  c.expect("", 150);
  int data = ftp_data_open(setup);
  off_t offset = 0;
  while (offset < st.st_size) {
    ssize_t n = ::sendfile(data, in, &offset, static_cast<std::size_t>(st.st_size - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("sendfile");
  }
  ::close(data);
  ::close(in);
  c.expect("", 226);
  c.expect("QUIT", 221);
  return 0;
}
