#pragma once
// The run's machine-readable report (REPORT): one JSON object a line for
// every transfer, mail message and host operation, appended to a file (or
// written to standard error for "-"), each line whole under a lock so that
// sessions on several threads never mix their lines. With CHECKSUM(sha256)
// each line carries the SHA-256 of the bytes moved, computed as they pass.

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace brimlet {

class Reporter;

// SHA-256 through OpenSSL's EVP, fed as the bytes pass.
class Sha256 {
 public:
  Sha256();
  void update(const void* data, std::size_t size);
  // The digest in lower-case hex; the hash is finished afterwards.
  std::string hex();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
};

// Where the lines go: one per run, shared by every reporter of the run.
class ReportFile {
 public:
  // "-" is standard error; anything else a file, walked under the link
  // rule and appended to. 0 with `out` set, kLinkRefused, or an errno.
  static int open(const std::string& path, std::string command, bool checksum, std::shared_ptr<ReportFile>& out);
  // The checksum without a file: each digest is said as a message.
  static std::shared_ptr<ReportFile> checksum_only(std::string command);

  [[nodiscard]] bool checksum() const { return checksum_; }
  [[nodiscard]] bool writes_lines() const { return fd_ >= 0; }
  [[nodiscard]] const std::string& command() const { return command_; }
  // One line, whole.
  void write_line(const std::string& line);

  // Made only by open() and checksum_only().
  class Key {
    friend class ReportFile;
    Key() = default;
  };
  ReportFile(Key, UniqueFd owned, int fd, std::string command, bool checksum);

 private:
  UniqueFd owned_;
  int fd_;
  std::string command_;
  bool checksum_;
  std::mutex mutex_;
};

// One line of the report, for one operation on the thread that makes it:
// its clock starts when it is made, the messages written meanwhile on this
// thread are heard (the last failure, else the last message, is its
// "message"), and finish() writes it. Without a report it does nothing.
class ReportLine {
 public:
  ReportLine(const Reporter& to, std::string operation, std::string host);
  // A line that is never written (an operation the program does for itself).
  ReportLine() = default;
  ~ReportLine();
  ReportLine(const ReportLine&) = delete;
  ReportLine& operator=(const ReportLine&) = delete;

  [[nodiscard]] bool active() const { return file_ != nullptr; }
  // A checksum is asked for: the bytes must pass through the program (no
  // splice or sendfile), and through pass().
  [[nodiscard]] bool hashing() const { return hash_.has_value(); }

  void set_host(std::string host) { host_ = std::move(host); }
  void set_remote(std::string remote) { remote_ = std::move(remote); }
  void set_local(std::string local) { local_ = std::move(local); }
  void set_remote_time(std::string time) { remote_time_ = std::move(time); }
  // Bytes moved: seen (and hashed), or only counted where the kernel moved
  // them (never while hashing).
  void pass(const void* data, std::size_t size);
  void count(std::int64_t size) { bytes_ += size; }
  void set_bytes(std::int64_t bytes) { bytes_ = bytes; }
  // A count of messages (MAILWAITING), in place of bytes.
  void set_messages(std::int64_t count) { messages_ = count; }
  // The bytes so far were not the answer (a retried download): counted and
  // hashed afresh from here.
  void restart();
  // Writes the line with the operation's result code (once), and gives
  // the code back.
  int finish(int code);

  // Called by the reporter for every message written on this thread.
  static void heard(const std::string& text, bool failure);

 private:
  std::shared_ptr<ReportFile> file_;
  const Reporter* to_ = nullptr;
  ReportLine* outer_ = nullptr;
  std::string operation_;
  std::string host_;
  std::string remote_;
  std::string local_;
  std::optional<std::string> remote_time_;
  std::optional<Sha256> hash_;
  std::int64_t bytes_ = 0;
  std::optional<std::int64_t> messages_;
  std::string last_failure_;
  std::string last_message_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::system_clock::time_point started_at_;
  bool finished_ = false;
};

}  // namespace brimlet
