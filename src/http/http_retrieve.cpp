#include "http/http_retrieve.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "front/control_file.h"
#include "front/host_url.h"
#include "front/keywords.h"
#include "ftp/target_names.h"
#include "http/http_url.h"
#include "net/limits.h"
#include "net/socket.h"
#include "net/worker.h"
#include "platform/program_paths.h"
#include "support/messages.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStepLimitMs = 60000;
constexpr int kRetryPauseMs = 500;
// The record's URL field holds at most this much; a longer location would
// be cut into a different URL.
constexpr std::size_t kUrlLimit = decltype(CommandRecord::host_file)::capacity - 1;

enum class Outcome { ok, timed_out, closed_early, receive_error, write_error };

// Reads one response on the worker thread: the header block in the first
// step, then the body one block per step.
class HttpReceiver final : public DataWorker {
 public:
  HttpReceiver(CommandRecord& record, bool follow, bool console, std::vector<char>& buffer)
      : record_(record), follow_(follow), console_(console), buffer_(buffer) {}

  void begin(WorkerBlock&) override {}

  bool step(WorkerBlock& block) override {
    if (!headers_done_) {
      headers_done_ = true;
      return read_headers(block);
    }
    return read_body(block);
  }

  void finish(WorkerBlock& block) override {
    block.total = total_;
    if (outcome != Outcome::ok || skipped_body_) return;
    const char* dest = record_.message_file.c_str();
    if (record_.op_http_headers)
      write_progress(dest, "[100%% Done]");
    else if (length_ >= 0)
      write_progress(dest, "[%1.0f%% Done]", percentage());
    else
      write_progress(dest, "[%lldk Done]", static_cast<long long>(total_ / 1024));
  }

  Outcome outcome = Outcome::ok;
  std::string location;

 private:
  [[nodiscard]] double percentage() const {
    return length_ == 0 ? 100.0 : static_cast<double>(total_) / static_cast<double>(length_) * 100.0;
  }

  bool read_headers(WorkerBlock& block) {
    // The whole header block is one step: it too must end within the limit.
    auto deadline = Clock::now() + std::chrono::milliseconds(scaled_ms(kStepLimitMs));
    const bool keep = record_.op_http_headers != 0;
    std::string stored;
    if (keep) stored = "URL-Address: " + record_.host_file.str() + "\r\n";
    std::string line;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return fail(Outcome::timed_out);
      LineResult got = receive_line(block.worker_socket, line, static_cast<int>(left));
      if (got == LineResult::timed_out) return fail(Outcome::timed_out);
      if (got == LineResult::closed) return fail(Outcome::closed_early);
      if (keep) {
        // Header lines shown on the terminal must not drive it.
        stored += console_ ? shown_text(line) : line;
        stored += "\r\n";
        // Written as they come, a block at a time: a server that sends
        // header lines for the whole minute must not fill the memory.
        if (stored.size() >= kBulkBlock) {
          if (!write_all_fd(block, block.file_handle, stored.data(), stored.size()))
            return fail(Outcome::write_error);
          stored.clear();
        }
      }
      if (line.empty()) break;
      header_line(line);
    }
    if (keep) {
      if (!write_all_fd(block, block.file_handle, stored.data(), stored.size()))
        return fail(Outcome::write_error);
      return false;
    }
    // Neither an error page nor the body of a redirect about to be
    // followed belongs in the user's file.
    const int status = record_.http_status;
    if (status > 399 || (follow_ && (status == 301 || status == 302) && !location.empty())) {
      skipped_body_ = true;
      return false;
    }
    return length_ != 0;
  }

  void header_line(const std::string& line) {
    if (starts_with_ignore_case(line, "HTTP/")) {
      record_.http_status = line.size() > 9 ? decimal_int(std::string_view(line).substr(9)) : 0;
    } else if (starts_with_ignore_case(line, "location:")) {
      location = trimmed(std::string_view(line).substr(9));
      record_.redirect_location.set(location);
    } else if (starts_with_ignore_case(line, "content-length:")) {
      std::string value = trimmed(std::string_view(line).substr(15));
      if (!value.empty() && value[0] >= '0' && value[0] <= '9') length_ = decimal_value(value);
    }
  }

  bool read_body(WorkerBlock& block) {
    long got = recv_some(block, buffer_.data(), buffer_.size());
    if (got < 0) return fail(block.stop.is_set() ? Outcome::timed_out : Outcome::receive_error);
    if (got == 0) {
      // Without a length the close ends the body; with one it cuts it short.
      if (length_ >= 0 && total_ < length_) return fail(Outcome::closed_early);
      return false;
    }
    total_ += got;
    ++steps_;
    std::string progress = http_step_progress(steps_, total_, length_);
    if (!progress.empty()) write_progress(record_.message_file.c_str(), "%s", progress.c_str());
    if (!write_all_fd(block, block.file_handle, buffer_.data(), static_cast<std::size_t>(got)))
      return fail(Outcome::write_error);
    return length_ < 0 || total_ < length_;
  }

  bool fail(Outcome why) {
    outcome = why;
    return false;
  }

  CommandRecord& record_;
  const bool follow_;
  const bool console_;
  std::vector<char>& buffer_;
  bool headers_done_ = false;
  bool skipped_body_ = false;
  std::int64_t length_ = -1;
  std::int64_t total_ = 0;
  int steps_ = 0;
};

void pause_ms(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

std::string http_step_progress(int step, std::int64_t total, std::int64_t length) {
  if (step > 4 && step % 3 != 0) return {};
  if (length >= 0) {
    double pct = length == 0 ? 100.0 : static_cast<double>(total) / static_cast<double>(length) * 100.0;
    return format_text("[%1.0f%% Completed]", pct);
  }
  return format_text("[%lldk Completed]", static_cast<long long>(total / 1024));
}

int http_receive(CommandRecord& record, RetrievalTarget& target, const std::string& local_path,
                 bool follow, HttpResponse& response) {
  const char* dest = record.message_file.c_str();
  record.http_status = 0;
  record.redirect_location.clear();
  response = HttpResponse{};

  if (int err = target.open(local_path)) {
    write_message(dest, "Error opening local file (%s): %s.", local_path.c_str(), std::strerror(err));
    return kHttpLocalFile;
  }
  std::unique_ptr<WorkerBlock> block;
  std::vector<char> buffer;
  try {
    block = std::make_unique<WorkerBlock>();
    if (!record.op_http_headers) buffer.resize(kBulkBlock);
  } catch (const std::bad_alloc&) {
    return 21;
  }
  block->worker_socket = record.control_socket;
  block->file_handle = target.fd();
  block->command_record = &record;

  HttpReceiver receiver(record, follow, target.is_console(), buffer);
  int outcome = supervise_transfer(record, *block, receiver);
  response.location = receiver.location;
  if (outcome == kTransferNoWorker) return 21;
  if (outcome == kTransferTimedOut || receiver.outcome == Outcome::timed_out) {
    write_message(dest, "Host is not responding.");
    return kHttpNotResponding;
  }
  switch (receiver.outcome) {
    case Outcome::closed_early:
    case Outcome::receive_error:
      write_message(dest, "Host closed the connection before the whole response arrived.");
      return kHttpNotResponding;
    case Outcome::write_error:
      write_message(dest, "Error writing local file (%s): %s.", local_path.c_str(),
                    std::strerror(block->write_error ? block->write_error : EIO));
      return kHttpLocalFile;
    default:
      return 0;
  }
}

int http_get_url(CommandRecord& record) {
  const char* dest = record.message_file.c_str();
  if (!url_is_valid(record.host_file.view())) {
    write_message(dest, "Invalid URL (%s).", record.host_file.c_str());
    return kHttpInvalidUrl;
  }
  if (record.local_file == "*") {
    std::string name;
    // The one fallback a URL's name has when it cannot be a plain file name.
    if (!local_target_name(record, name, record.host_file.view())) name = "index.htm";
    record.local_file.set(name);
  }
  if (record.local_file.empty()) {
    write_message(dest, "No local file name is given for %s.", record.host_file.c_str());
    return kHttpLocalFile;
  }
  // "con" is the console in any directory.
  const std::string local_path = record.local_dir.empty() || is_console_name(record.local_file.str())
                                     ? record.local_file.str()
                                     : join_local(record.local_dir.str(), record.local_file.str());

  split_host_url(record);
  apply_proxy_ignore_file(record);
  const std::string shown = record.proxy_host.empty() ? record.host.str() : record.proxy_host.str();
  write_progress(dest, "Connect to host...%s", shown.c_str());

  // Authorization goes only where the user sent it, and never in the clear
  // for a URL the user wrote as https://.
  const std::string named_url = record.host_file.str();
  const UrlOrigin named_origin = origin_of(named_url);
  const bool credentials = !record.userid.empty() && !record.password.empty();
  if (credentials && url_is_https(named_url))
    write_message(dest,
                  "The user id and password are not sent for %s: https:// is fetched over an "
                  "unencrypted connection.",
                  named_url.c_str());

  int code = 0;
  bool connected = false;
  bool final_response = false;
  for (int attempt = 1; attempt <= 3 && !record.host_file.empty() && !final_response; ++attempt) {
    const std::string url = record.host_file.str();
    bool via_proxy = false;
    auto open = [&]() -> int {
      apply_proxy_ignore_file(record);
      std::string name;
      int port = 0;
      via_proxy = !record.proxy_host.empty();
      if (via_proxy)
        split_host_port(record.proxy_host.view(), record.proxy_port, name, port);
      else
        split_host_port(host_and_port_text(url), 80, name, port);
      return connect_host_port(name, port);
    };
    connected = connect_with_retries(record, shown, open) == 1;
    if (!connected) continue;

    write_progress(dest, "Retrieving HTTP file...%s", url.c_str());
    const bool authorise =
        credentials && !url_is_https(named_url) && same_origin(named_origin, origin_of(url));
    const std::string request = http_request(record, url, via_proxy, authorise);
    pause_ms(record.pause);
    // A request that does not go out shows as a response that never comes.
    send_text(record.control_socket, request);

    RetrievalTarget target;
    HttpResponse response;
    const bool follow = attempt < 3;
    int rc = http_receive(record, target, local_path, follow, response);
    close_socket(record.control_socket);
    record.control_socket = 0;

    if (rc != 0) {
      code = rc;
      write_progress(dest, "HTTP Download Error");
      pause_ms(scaled_ms(kRetryPauseMs));
      write_progress(dest, "Re-Trying Download...");
      continue;
    }
    const int status = record.http_status;
    if (follow && (status == 301 || status == 302) && !response.location.empty()) {
      target.abort();
      std::string next = url_is_valid(response.location) ? resolve_location(url, response.location)
                                                         : std::string();
      if (next.empty() || next.size() > kUrlLimit) {
        write_message(dest, "Invalid URL (%s).", response.location.c_str());
        return kHttpInvalidUrl;
      }
      record.host_file.set(next);
      code = 0;
      continue;
    }
    final_response = true;
    if (status > 399) {
      code = status;
      write_message(dest, "HTTP error(%d) returned while retrieving URL.", status);
      // The header block is what RETRIEVEHEADERS asked for; an error page
      // never replaces the user's file.
      if (!record.op_http_headers) {
        target.abort();
        break;
      }
    } else {
      code = 0;
    }
    if (!target.commit()) {
      write_message(dest, "Error writing local file (%s): %s.", local_path.c_str(),
                    std::strerror(errno ? errno : EIO));
      code = kHttpLocalFile;
    }
  }
  if (!connected && !final_response) {
    write_message(dest, "A connection to the HTTP server could not be established.");
    code = 50;
  }
  return code;
}

int http_retrieve(CommandRecord& record) {
  if (record.control_file.empty()) return http_get_url(record);
  // The run ends with its first failure, 0 when every record succeeded.
  return run_control_records(
      record, "file:", RecordForm::two_names, false,
      [&](int number, const ControlRecord& fields, const std::string& line) {
        CommandRecord copy = record;
        Refusal refusal = assign_value(copy.local_file, fields.first, "LOCALFILE");
        if (!refusal) refusal = assign_value(copy.host_file, fields.second, "HOSTFILE");
        if (refusal) return report_refused_record(record, refusal, line);
        normalise_path(copy.local_file, kLocalForm);
        if ((refusal = apply_record_keywords(copy, fields.rest)))
          return report_refused_record(record, refusal, line);
        write_message(copy.message_file.c_str(), "Retrieving File [%d of %d]...%s", number,
                      record.record_count, copy.host_file.c_str());
        return http_get_url(copy);
      });
}

}  // namespace brimlet
