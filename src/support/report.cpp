/*
 * Gathers what happens during an operation and turns it into a JSON line or a checksum message. A
 * ReportLine becomes its thread's current one when made; heard() stores message texts in it,
 * pass() hashes and counts bytes, and finish() writes through the ReportFile that the run's lines
 * share. Lines nest through a saved outer pointer, so they must end in reverse order on the thread
 * that made them.
 */
#include "support/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/file_io.h"
#include "platform/link_rule.h"
#include "support/messages.h"
#include "support/url.h"

namespace brimlet {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  // If no context could be allocated, update() does nothing and hex() returns an empty text.
  if (context_) EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
}

void Sha256::update(const void* data, std::size_t size) {
  if (context_ && size > 0) EVP_DigestUpdate(context_.get(), data, size);
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!context_ || EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xA7 becomes "a7".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

ReportFile::ReportFile(Key, UniqueFd owned, int fd, std::string command, bool checksum)
    : owned_(std::move(owned)), fd_(fd), command_(std::move(command)), checksum_(checksum) {}

int ReportFile::open(const std::string& path, std::string command, bool checksum, std::shared_ptr<ReportFile>& out) {
  if (path == "-") {
    // The empty UniqueFd means standard error is only borrowed and is not closed with the report.
    out = std::make_shared<ReportFile>(Key{}, UniqueFd(), STDERR_FILENO, std::move(command), checksum);
    return 0;
  }
  // A local file like any other the program writes: no link another user
  // planted is followed, and no other user's file in a shared directory is
  // appended to.
  WalkedPath walked;
  if (int err = walk_local_path(path, walked)) return err;
  UniqueFd fd;
  // O_APPEND puts each write at the current end of the file, even when another process appends to
  // it too.
  if (int err = open_walked(walked, O_WRONLY | O_APPEND | O_CREAT, 0666, fd)) return err;
  // Read before the move below, which leaves `fd` empty.
  const int raw = fd.get();
  out = std::make_shared<ReportFile>(Key{}, std::move(fd), raw, std::move(command), checksum);
  return 0;
}

std::shared_ptr<ReportFile> ReportFile::checksum_only(std::string command) {
  // The descriptor -1 is what makes writes_lines() false, and finish() then says the digest as a
  // message.
  return std::make_shared<ReportFile>(Key{}, UniqueFd(), -1, std::move(command), true);
}

void ReportFile::write_line(const std::string& line) {
  if (fd_ < 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  write_fully(fd_, line.data(), line.size());
}

namespace {
thread_local ReportLine* t_current = nullptr;

std::string utc_text(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  if (!gmtime_r(&t, &utc)) return {};
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) return {};
  return text;
}
}  // namespace

ReportLine::ReportLine(const Reporter& to, std::string operation, std::string host)
    : file_(to.report()), to_(&to), operation_(std::move(operation)), host_(std::move(host)) {
  // Without a report the thread's current line is left alone, so an enclosing line still hears the
  // messages.
  if (!file_) return;
  // The host operations move no bytes: their lines have no digest.
  const bool moves_bytes = operation_ != "delete" && operation_ != "rename" && operation_ != "site" &&
                           operation_ != "count";
  if (file_->checksum() && moves_bytes) hash_.emplace();
  started_ = std::chrono::steady_clock::now();
  started_at_ = std::chrono::system_clock::now();
  outer_ = t_current;
  t_current = this;
}

ReportLine::~ReportLine() {
  // Needed for a line dropped without finish(): t_current would otherwise point at a destroyed
  // object.
  if (file_) t_current = outer_;
}

void ReportLine::heard(const std::string& text, bool failure) {
  // Only the innermost line hears a message; failures are kept apart so that a later ordinary
  // message does not hide them.
  if (!t_current) return;
  (failure ? t_current->last_failure_ : t_current->last_message_) = text;
}

void ReportLine::pass(const void* data, std::size_t size) {
  if (!file_) return;
  bytes_ += static_cast<std::int64_t>(size);
  if (hash_) hash_->update(data, size);
}

void ReportLine::restart() {
  bytes_ = 0;
  // Bytes already fed to a digest cannot be taken back, so a new hash takes its place.
  if (hash_) hash_.emplace();
}

int ReportLine::finish(int code) {
  if (!file_ || finished_) return code;
  finished_ = true;
  // Its own messages are heard no more: a line written now belongs to the
  // operation around this one.
  t_current = outer_;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  std::optional<std::string> digest;
  // Only a successful operation gets a digest; after a failure the bytes hashed may be just part
  // of the content.
  if (hash_ && code == 0) digest = hash_->hex();
  if (!file_->writes_lines()) {
    // CHECKSUM without REPORT: the digest as sha256sum shows it.
    if (digest)
      write_message(*to_, "SHA-256 %s  %s", digest->c_str(),
                    (local_.empty() ? masked_url_passwords(remote_) : local_).c_str());
    return code;
  }
  // The ordered type keeps the keys in the order they are set here.
  nlohmann::ordered_json line;
  line["command"] = file_->command();
  line["operation"] = operation_;
  line["host"] = host_;
  line["remote"] = masked_url_passwords(remote_);
  line["local"] = local_;
  // A count of messages replaces the bytes, and the rate is then 0.
  if (messages_)
    line["messages"] = *messages_;
  else
    line["bytes"] = bytes_;
  line["started"] = utc_text(started_at_);
  // Kept to milliseconds, so 1.23456 becomes 1.235. The rate uses the unrounded time: 1500 bytes
  // in 0.4 seconds give 3750.
  line["seconds"] = std::round(seconds * 1000.0) / 1000.0;
  line["rate"] = seconds > 0 && !messages_ ? std::round(static_cast<double>(bytes_) / seconds) : 0.0;
  line["code"] = code;
  // A failure heard during an operation that still ended with code 0 is passed over for the last
  // ordinary message.
  line["message"] = code != 0 && !last_failure_.empty() ? last_failure_ : last_message_;
  if (remote_time_) line["remote_time"] = *remote_time_;
  if (digest) line["sha256"] = *digest;
  // Names are bytes, not always UTF-8: what is not is replaced, never a
  // line lost.
  file_->write_line(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  return code;
}

}  // namespace brimlet
