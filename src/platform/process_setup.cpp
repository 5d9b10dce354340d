#include "platform/process_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace brimlet {

void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
  // A file-size limit (ulimit -f) fails the write with EFBIG, which is
  // undone like a full disk, instead of killing the run half way.
  ::signal(SIGXFSZ, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
}

}  // namespace brimlet
