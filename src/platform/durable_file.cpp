/*
 * Replaces a file through a temporary one made in the same directory, and flushes files and
 * directories to disk. Results are 0 or an errno value.
 */
#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/temp_file.h"
#include "platform/unique_fd.h"

namespace brimlet {

std::string directory_part(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // Skips repeated slashes: "a//b" gives "a", while "/b" has nothing before its slash and gives
  // "/".
  std::size_t end = path.find_last_not_of('/', slash);
  return end == std::string::npos ? std::string("/") : path.substr(0, end + 1);
}

int sync_directory(const std::string& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  // Some file systems cannot sync a directory; their names are then as
  // durable as they will ever be.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) return errno;
  return 0;
}

// A read-only descriptor is enough, as fsync flushes the file's data whichever descriptor wrote
// it.
int sync_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return errno;
  return 0;
}

int replace_file_atomically(const std::string& path, std::string_view content, mode_t mode) {
  std::string directory = directory_part(path);
  std::size_t slash = path.find_last_of('/');
  std::string stem = slash == std::string::npos ? path : path.substr(slash + 1);
  TempFile temp = TempFile::create(directory, stem);
  if (!temp.valid()) return errno ? errno : EIO;
  // Mode, content and flush all come before the commit, so a failure here leaves the old file
  // under its name.
  if (::fchmod(temp.fd(), mode) != 0 || write_fully(temp.fd(), content.data(), content.size()) != 0 || ::fsync(temp.fd()) != 0) {
    int error = errno;
    return error ? error : EIO;
  }
  if (!temp.commit_to(path)) return errno ? errno : EIO;
  // The new name is an entry in the directory, which the file's own fsync need not cover.
  return sync_directory(directory);
}

}  // namespace brimlet
