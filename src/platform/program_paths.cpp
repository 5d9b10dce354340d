#include "platform/program_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace brimlet {

namespace {
std::string& directory_storage() {
  static std::string dir = ".";
  return dir;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}
}  // namespace

std::string find_program_directory(const char* argv0) {
  std::string program = argv0 ? argv0 : "";
  if (program.find('/') == std::string::npos) {
    // Found on PATH, as the shell found it.
    const char* path = std::getenv("PATH");
    std::string paths = path ? path : "";
    std::size_t start = 0;
    std::string found;
    while (start <= paths.size()) {
      std::size_t end = paths.find(':', start);
      if (end == std::string::npos) end = paths.size();
      std::string dir = paths.substr(start, end - start);
      if (dir.empty()) dir = ".";
      if (is_executable_file(dir + "/" + program)) {
        found = dir + "/" + program;
        break;
      }
      start = end + 1;
    }
    if (found.empty()) found = "./" + program;
    program = found;
  }
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(program, ec);
  if (ec) abs = program;
  abs = abs.lexically_normal();
  std::string dir = abs.parent_path().string();
  return dir.empty() ? std::string("/") : dir;
}

void set_program_directory(std::string directory) { directory_storage() = std::move(directory); }
const std::string& program_directory() { return directory_storage(); }

std::string join_local(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

}  // namespace brimlet
