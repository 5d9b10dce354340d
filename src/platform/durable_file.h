#pragma once
// Writing files so that a crash leaves either the old content or the new,
// never a mixture: whole writes, syncs of files and of the directories that
// name them, and replacing a file through a temporary beside it.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/file_io.h"

namespace brimlet {

// The directory part of a path: "." when it has none, "/" for "/x".
std::string directory_part(const std::string& path);

// Syncs a directory, so that names created or renamed in it are on the
// disk. 0 or errno.
int sync_directory(const std::string& directory);

// Opens the file and syncs it. 0 or errno.
int sync_file(const std::string& path);

// Makes `content` the content of `path` with permissions `mode`: written to a
// new temporary file in the same directory, synced, renamed over `path`, and
// the directory synced. An existing file stays as it was when anything
// fails. 0 or errno.
int replace_file_atomically(const std::string& path, std::string_view content, mode_t mode);

}  // namespace brimlet
