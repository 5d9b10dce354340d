#include "support/profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "platform/temp_file.h"
#include "support/text_file.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {

std::string& profile_path_storage() {
  static std::string path = "brimlet.ini";
  return path;
}

// What one profile line is: a header names an application, a key line a key.
struct LineKind {
  bool header = false;
  std::string application;  // for a header
  bool key_line = false;
  std::string key;
  std::string value;
};

LineKind classify(const std::string& line) {
  LineKind k;
  if (line.empty()) return k;
  if (line[0] == '[') {
    k.header = true;
    std::size_t close = line.find(']', 1);
    k.application = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    return k;
  }
  std::size_t eq = line.find('=');
  if (eq != std::string::npos) {
    k.key_line = true;
    k.key = line.substr(0, eq);
    k.value = line.substr(eq + 1);
  }
  return k;
}

std::string cut(std::string_view text, std::size_t capacity) {
  std::size_t limit = capacity ? capacity - 1 : 0;
  return std::string(text.substr(0, limit));
}

std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A profile kept elsewhere through a symbolic link stays where it is: the
// link's target is rewritten rather than the link replaced by a file.
std::string rewrite_target(const std::string& file_name) {
  struct stat st {};
  if (::lstat(file_name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::canonical(file_name, ec);
    if (!ec) return target.string();
  }
  return file_name;
}

}  // namespace

void set_profile_path(std::string path) { profile_path_storage() = std::move(path); }
const std::string& profile_path() { return profile_path_storage(); }

std::size_t read_profile_value(std::string_view application, std::string_view key,
                               std::string_view default_value, std::string& buffer,
                               std::size_t capacity, const std::string& file_name) {
  TextReader reader(file_name);
  if (reader.is_open()) {
    std::string line;
    std::string current_app;
    while (reader.next(line)) {
      LineKind k = classify(line);
      if (k.header) {
        current_app = k.application;
        continue;
      }
      if (k.key_line && equals_ignore_case(current_app, application) &&
          equals_ignore_case(k.key, key)) {
        buffer = cut(k.value, capacity);
        break;
      }
    }
  }
  if (buffer.empty()) buffer = cut(default_value, capacity);
  return buffer.size();
}

int profile_get(std::string_view application, std::string_view key, std::string& buffer,
                std::size_t capacity) {
  read_profile_value(application, key, "", buffer, capacity, profile_path());
  return buffer.empty() ? 0 : 1;
}

int write_profile_value(std::string_view application, std::string_view key,
                        std::string_view value, const std::string& profile_name) {
  const std::string file_name = rewrite_target(profile_name);
  // The new profile is written beside the old one and renamed over it, so
  // the profile is always either the old file or the new one.
  TempFile temp = TempFile::create(directory_of(file_name), "$$$$$$$$.$$$");
  if (!temp.valid()) return 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(fdopen(dup(temp.fd()), "wb"), &std::fclose);
  temp.close_fd();
  if (!out) return 0;

  bool ok = true;
  auto put = [&](std::string_view text) {
    if (ok && std::fwrite(text.data(), 1, text.size(), out.get()) != text.size()) ok = false;
  };
  const std::string key_line = std::string(key) + "=" + std::string(value) + "\n";

  bool done = false;
  bool in_app = false;
  bool had_lines = false;
  TextReader reader(file_name);
  std::string raw;
  while (ok && reader.next_raw(raw)) {
    had_lines = true;
    std::string line = raw;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    LineKind k = classify(line);
    if (k.header) in_app = equals_ignore_case(k.application, application);
    if (!in_app) {
      put(raw + "\n");
    } else if (k.key_line && equals_ignore_case(k.key, key)) {
      if (!value.empty()) put(key_line);
      done = true;
    } else if (!line.empty()) {
      put(raw + "\n");
    } else {
      if (!done) {
        if (!value.empty()) put(key_line);
        done = true;
      }
      put(raw + "\n");
    }
  }
  if (ok && !done && !value.empty()) {
    if (in_app) {
      put(key_line);
    } else {
      if (had_lines) put("\n");
      put("[" + std::string(application) + "]\n");
      put(key_line);
    }
  }
  if (ok && std::fflush(out.get()) != 0) ok = false;
  if (ok && ::fsync(fileno(out.get())) != 0) ok = false;
  if (std::fclose(out.release()) != 0) ok = false;
  if (!ok) return 0;
  return temp.commit_to(file_name) ? 1 : 0;
}

int profile_put(std::string_view application, std::string_view key, std::string_view value,
                std::string_view shown_value) {
  if (write_profile_value(application, key, value, profile_path())) return 0;
  std::string text = "Error writing variable:\nApplication = \"" + std::string(application) +
                     "\"\nKey         = \"" + std::string(key) + "\"\nValue       = \"" +
                     std::string(shown_value) + "\"\nProfile     = \"" + profile_path() + "\"\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 30;
}

int profile_put(std::string_view application, std::string_view key, std::string_view value) {
  return profile_put(application, key, value, value);
}

}  // namespace brimlet
