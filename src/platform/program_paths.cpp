/*
 * Finds the program's directory and the place of its profile, mostly from path text and
 * environment variables. find_program_directory only computes a directory; set_program_directory
 * stores one for program_directory, which answers "." until then. choose_profile_path creates
 * nothing, so prepare_profile_directory has to run before a profile is written where its directory
 * may be missing.
 */
#include "platform/program_paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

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
    // "<=" lets an empty last entry count: PATH "/bin:" tries /bin, then the empty entry as ".".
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

namespace {
std::string home_directory() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
    return pw->pw_dir;
  return {};
}
}  // namespace

std::string choose_profile_path(const std::string& program_directory) {
  const std::string beside = join_local(program_directory, "brimlet.ini");
  struct stat st {};
  // lstat, so a link whose target is missing still counts as a profile beside the program.
  if (::lstat(beside.c_str(), &st) == 0) return beside;
  std::string config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    config = xdg;
  } else {
    const std::string home = home_directory();
    if (home.empty()) return beside;
    config = join_local(home, ".config");
  }
  return join_local(join_local(config, "brimlet"), "brimlet.ini");
}

bool prepare_profile_directory(const std::string& profile_path) {
  std::filesystem::path dir = std::filesystem::path(profile_path).parent_path();
  if (dir.empty()) return true;
  std::vector<std::filesystem::path> missing;
  struct stat st {};
  // For a missing "/h/.config/brimlet" this collects brimlet, then .config, and stops at the
  // existing /h.
  for (auto p = dir; !p.empty() && ::stat(p.c_str(), &st) != 0; p = p.parent_path()) {
    missing.push_back(p);
    // "/" is its own parent and would keep the loop going.
    if (p == p.parent_path()) break;
  }
  // Outermost first, since mkdir needs the parent. EEXIST passes because another process may have
  // made the directory meanwhile; the stat below decides.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return false;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// program_directory returns a reference to this string, so a later set also changes what earlier
// callers hold.
void set_program_directory(std::string directory) { directory_storage() = std::move(directory); }
const std::string& program_directory() { return directory_storage(); }

std::string join_local(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

}  // namespace brimlet
