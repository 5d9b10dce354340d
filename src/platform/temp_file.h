#pragma once
// Work files: created exclusively with owner-only permissions under a unique
// name that keeps the design's stem, and removed when the owner goes away or
// the run is interrupted by a signal.

#include <string>
#include <string_view>

#include "platform/signal_cleanup.h"
#include "platform/unique_fd.h"

namespace brimlet {

// The system's temporary directory.
std::string system_temp_dir();

class TempFile {
 public:
  TempFile() = default;
  // Creates "<directory>/<stem>.XXXXXX" exclusively, mode 0600.
  static TempFile create(const std::string& directory, std::string_view stem);
  // The same in the directory open on `dir_fd`, whose path is `directory`.
  static TempFile create_in(int dir_fd, const std::string& directory, std::string_view stem);
  // In the system's temporary directory.
  static TempFile create_private(std::string_view stem) { return create(system_temp_dir(), stem); }

  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { remove(); }

  [[nodiscard]] bool valid() const { return !path_.empty(); }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] int fd() const { return fd_.get(); }
  void close_fd() { fd_.reset(); }
  // Moves the file over `target` with rename; the TempFile no longer owns it.
  bool commit_to(const std::string& target);
  // The same for `name` in the directory open on `dir_fd`.
  bool commit_at(int dir_fd, const std::string& name);
  // Keeps the file after the owner is gone.
  std::string release();
  void remove();

 private:
  void forget();

  std::string path_;
  std::string name_;  // in dir_
  UniqueFd dir_;
  UniqueFd fd_;
  CleanupStep on_interrupt_;
};

// A work file the program writes and reads back itself (host listings):
// an anonymous file in memory, so a busy disk never holds it up and nothing
// is left behind whatever ends the run; a private temporary file where the
// system has no anonymous files.
class WorkFile {
 public:
  WorkFile() = default;
  static WorkFile create(std::string_view stem);

  [[nodiscard]] bool valid() const { return fd() >= 0; }
  [[nodiscard]] int fd() const { return memory_.valid() ? memory_.get() : file_.fd(); }

 private:
  UniqueFd memory_;
  TempFile file_;
};

}  // namespace brimlet
