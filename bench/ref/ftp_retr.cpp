// Reference FTP RETR: the file arrives through one recv/write loop with a
// 256 KiB block on the calling thread.
#include <fcntl.h>

#include "ref.h"

int main(int argc, char** argv) {
  FtpArgs a = ftp_args(argc, argv, "ftp_retr");
  Control c = ftp_login(a);
  int out = ::open(a.local, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) die(a.local);
  DataSetup setup = ftp_data_setup(c, a.passive);
  c.send(std::string("RETR ") + a.remote);
  c.expect("", 150);
  int data = ftp_data_open(setup);
  std::vector<char> block(kBlock);
  copy_to_eof(data, out, block);
  ::close(data);
  if (::close(out) != 0) die("close");
  c.expect("", 226);
  c.expect("QUIT", 221);
  return 0;
}
