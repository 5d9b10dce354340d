#include "platform/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <vector>

namespace brimlet {

std::string system_temp_dir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

TempFile TempFile::create(const std::string& directory, std::string_view stem) {
  TempFile t;
  std::string pattern = directory.empty() ? std::string(".") : directory;
  if (pattern.back() != '/') pattern.push_back('/');
  pattern.append(stem);
  pattern.append(".XXXXXX");
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);  // O_EXCL, mode 0600
  if (fd < 0) return t;
  t.fd_.reset(fd);
  t.path_.assign(buf.data());
  return t;
}

TempFile::TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::move(o.fd_)) {
  o.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
    o.path_.clear();
    fd_ = std::move(o.fd_);
  }
  return *this;
}

bool TempFile::commit_to(const std::string& target) {
  if (path_.empty()) return false;
  fd_.reset();
  if (std::rename(path_.c_str(), target.c_str()) != 0) return false;
  path_.clear();
  return true;
}

std::string TempFile::release() {
  fd_.reset();
  std::string p = std::move(path_);
  path_.clear();
  return p;
}

void TempFile::remove() {
  fd_.reset();
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

}  // namespace brimlet
