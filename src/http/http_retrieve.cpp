#include "http/http_retrieve.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/control_file.h"
#include "core/host_url.h"
#include "core/keywords.h"
#include "core/netrc_logins.h"
#include "core/routes.h"
#include "core/parallel.h"
#include "core/retry_choice.h"
#include "core/target_names.h"
#include "core/tls_choice.h"
#include "http/http_session.h"
#include "http/http_url.h"
#include "net/bulk_path.h"
#include "net/connect.h"
#include "net/dialogue.h"
#include "net/idn.h"
#include "net/limits.h"
#include "net/secure.h"
#include "platform/exit_code.h"
#include "platform/file_io.h"
#include "platform/link_rule.h"
#include "platform/program_paths.h"
#include "support/messages.h"
#include "support/progress_meter.h"
#include "support/proxy_env.h"
#include "support/text_utils.h"
#include "support/url.h"

namespace brimlet {

namespace {

constexpr std::size_t kBlock = 256 * 1024;
// The record's URL field holds at most this much; a longer location would
// be cut into a different URL.
constexpr std::size_t kUrlLimit = decltype(CommandRecord::host_file)::capacity - 1;

enum class Outcome { ok, timed_out, closed_early, write_error, malformed, tls_cut };

// A chunked body's trailer lines: at most this many, and this much in all.
constexpr std::size_t kTrailerLineLimit = 100;
constexpr std::size_t kTrailerByteLimit = 64 * 1024;
// A body no one stores is read past, to keep the connection, up to this
// much; a larger one ends the connection instead.
constexpr std::int64_t kDrainLimit = 1024 * 1024;

// An HTTP-date in its preferred form (RFC 9110 5.6.7), "Sun, 06 Nov 1994
// 08:49:37 GMT"; none for anything else.
std::optional<std::time_t> http_date(const std::string& value) {
  const std::int64_t seconds = http_date_seconds(value);
  if (seconds < 0) return std::nullopt;
  return static_cast<std::time_t>(seconds);
}

std::string utc_time_text(std::time_t when) {
  std::tm utc{};
  char text[32];
  if (!gmtime_r(&when, &utc) || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) return {};
  return text;
}

// A Retry-After value (RFC 9110 10.2.3), delay-seconds or an HTTP-date,
// in milliseconds from now; -1 for anything else. Larger than any cap is
// kept at the cap's side: only the order matters to the caller.
int retry_after_value(const std::string& value) {
  constexpr std::int64_t kLongest = 24 * 3600;
  if (!value.empty() && value.size() <= 10 && value.find_first_not_of("0123456789") == std::string::npos)
    return static_cast<int>(std::min<std::int64_t>(std::stoll(value), kLongest) * 1000);
  const std::optional<std::time_t> when = http_date(value);
  if (!when) return -1;
  const std::int64_t seconds = static_cast<std::int64_t>(*when) - static_cast<std::int64_t>(std::time(nullptr));
  return static_cast<int>(std::clamp<std::int64_t>(seconds, 0, kLongest) * 1000);
}

// Reads one response: the header block, then the body.
class HttpReader {
 public:
  HttpReader(Connection& connection, CommandRecord& record, const Reporter& report, RetrievalTarget& target,
             bool keep_alive, ReportLine& line, const HttpResume* resume)
      : connection_(connection),
        record_(record),
        report_(report),
        target_(target),
        fd_(target.fd()),
        console_(target.is_console()),
        resume_(resume),
        keep_alive_(keep_alive),
        line_(line) {}

  Outcome run() {
    Outcome o = read_headers();
    facts.length = length_;
    if (o != Outcome::ok) return finish(o);
    // A HEAD response has no body, whatever its Content-Length says.
    if (record_.operation == Operation::http_headers) {
      body_done_ = true;
      return finish(o);
    }
    // Neither an error page, nor a redirect's body, nor what comes with a
    // status that has no content belongs in the user's file.
    const int status = record_.http_status;
    if (status > 399 || is_http_redirect(status) || http_status_stores_nothing(status)) {
      skipped_body_ = true;
      if (http_status_stores_nothing(status))
        body_done_ = true;
      else if (keep_alive_ && (chunked_ || (length_ >= 0 && length_ <= kDrainLimit)))
        // Read past, so the connection can carry the next request; a body
        // too large for that costs more than a new connection.
        body_done_ = drain_body() == Outcome::ok;
      return o;
    }
    if (resume_ && (o = continue_or_restart(status)) != Outcome::ok) return o;
    const Outcome body = read_body();
    body_done_ = body == Outcome::ok;
    return finish(body);
  }

  // The response ended where its framing says, and the server keeps the
  // connection open: the next request may go on it.
  [[nodiscard]] bool reusable() const {
    return body_done_ && persistent_ && (chunked_ || length_ >= 0 || no_body()) && connection_.buffered() == 0;
  }

  std::string location;
  HttpResponse facts;  // the validators, length and range that came
  std::int64_t written = 0;
  int write_error = 0;
  int retry_after_ms = -1;

 private:
  Outcome finish(Outcome o) {
    if (o != Outcome::ok || skipped_body_) return o;
    const Reporter& dest = report_;
    if (record_.operation == Operation::http_headers)
      write_progress(dest, "[100%% Done]");
    else if (length_ >= 0)
      write_progress(dest, "[%1.0f%% Done]", percentage());
    else
      write_progress(dest, "[%lldk Done]", static_cast<long long>(total_ / 1024));
    return o;
  }

  [[nodiscard]] bool no_body() const {
    return record_.operation == Operation::http_headers || http_status_stores_nothing(record_.http_status);
  }

  // A body nobody stores (an error page, a redirect's): read and dropped,
  // within the same bound a stored one has, never shown in progress.
  Outcome drain_body() {
    discard_ = true;
    const Outcome o = read_body();
    discard_ = false;
    return o;
  }

  [[nodiscard]] double percentage() const {
    return length_ == 0 ? 100.0 : static_cast<double>(total_) / static_cast<double>(length_) * 100.0;
  }

  bool store(std::string_view data) {
    if (int err = write_fully(fd_, data.data(), data.size())) {
      write_error = err;
      return false;
    }
    line_.pass(data.data(), data.size());
    written += static_cast<std::int64_t>(data.size());
    return true;
  }

  // One line of the header block within the block's deadline.
  Outcome next_line(const Deadline& deadline, std::string& line) {
    int left = deadline.remaining_ms();
    if (left <= 0) return Outcome::timed_out;
    LineResult got = connection_.read_line(line, left);
    if (got == LineResult::timed_out) return Outcome::timed_out;
    if (got == LineResult::closed) return Outcome::closed_early;
    return Outcome::ok;
  }

  // A 206 must continue the partial where it ends; anything else (200)
  // starts it afresh, with the record of what it is now cut from.
  Outcome continue_or_restart(int status) {
    if (status == 206) {
      if (!facts.range_given || facts.range.first != resume_->offset)
        return malformed("a Content-Range that does not continue the partial file at byte " +
                         std::to_string(resume_->offset));
      return Outcome::ok;
    }
    facts.length = length_;
    if (!target_.start_partial(http_resume_record(resume_->source, facts))) {
      write_error = errno ? errno : EIO;
      return Outcome::write_error;
    }
    return Outcome::ok;
  }

  Outcome malformed(const std::string& what) {
    malformed_ = shown_text(what);
    return Outcome::malformed;
  }

  Outcome read_headers() {
    // The whole header block is one step: it too must end within the limit.
    const Deadline deadline(wait_ms(Wait::http_step));
    const bool keep = record_.operation == Operation::http_headers;
    std::string line;
    // Interim responses (100 Continue, 103 Early Hints) come before the
    // final one and are no part of what is stored.
    for (;;) {
      if (Outcome o = next_line(deadline, line); o != Outcome::ok) return o;
      const std::optional<HttpStatusLine> parsed = parse_status_line(line);
      if (!parsed) return malformed(line);
      const int status = parsed->code;
      record_.http_status = status;
      // HTTP/1.1 keeps the connection unless it says otherwise; 1.0 only
      // when it says so.
      persistent_ = !starts_with_ignore_case(line, "HTTP/1.0") && !starts_with_ignore_case(line, "HTTP/0.");
      if (status >= 200) break;
      do {
        if (Outcome o = next_line(deadline, line); o != Outcome::ok) return o;
      } while (!line.empty());
    }
    std::string stored;
    if (keep) stored = "URL-Address: " + record_.host_file.str() + "\r\n";
    for (;;) {
      if (keep) {
        // Header lines shown on the terminal must not drive it.
        stored += console_ ? shown_text(line) : line;
        stored += "\r\n";
        // Written as they come, a block at a time: a server that sends
        // header lines for the whole minute must not fill the memory.
        if (stored.size() >= kBlock) {
          if (!store(stored)) return Outcome::write_error;
          stored.clear();
        }
      }
      if (line.empty()) break;
      if (Outcome o = header_line(line); o != Outcome::ok) return o;
      if (Outcome o = next_line(deadline, line); o != Outcome::ok) return o;
    }
    if (keep && !store(stored)) return Outcome::write_error;
    // A chunked body has its own framing; a length beside it means nothing,
    // and a server that sends both is not trusted with a second request.
    if (chunked_) {
      if (length_ >= 0) persistent_ = false;
      length_ = -1;
    }
    if (said_close_) persistent_ = false;
    if (said_keep_alive_ && !said_close_) persistent_ = true;
    return Outcome::ok;
  }

  Outcome header_line(const std::string& line) {
    if (starts_with_ignore_case(line, "location:")) {
      location = trimmed(std::string_view(line).substr(9));
      record_.redirect_location.set(location);
    } else if (starts_with_ignore_case(line, "content-length:")) {
      std::string value = trimmed(std::string_view(line).substr(15));
      if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos)
        return malformed(line);
      std::int64_t length = decimal_value(value);
      // Two lengths that differ: no telling which part is the body.
      if (length_ >= 0 && length != length_) return malformed(line);
      length_ = length;
    } else if (starts_with_ignore_case(line, "etag:")) {
      facts.etag = trimmed(std::string_view(line).substr(5));
    } else if (starts_with_ignore_case(line, "last-modified:")) {
      facts.last_modified = trimmed(std::string_view(line).substr(14));
      if (const std::optional<std::time_t> when = http_date(facts.last_modified))
        line_.set_remote_time(utc_time_text(*when));
    } else if (starts_with_ignore_case(line, "content-range:")) {
      if (!parse_content_range(std::string_view(line).substr(14), facts.range)) return malformed(line);
      facts.range_given = true;
    } else if (starts_with_ignore_case(line, "retry-after:")) {
      retry_after_ms = retry_after_value(trimmed(std::string_view(line).substr(12)));
    } else if (starts_with_ignore_case(line, "connection:")) {
      std::string value = std::string(std::string_view(line).substr(11));
      to_lower_ascii(value);
      for (std::size_t at = 0; at <= value.size();) {
        std::size_t comma = value.find(',', at);
        if (comma == std::string::npos) comma = value.size();
        const std::string token = trimmed(std::string_view(value).substr(at, comma - at));
        if (token == "close") said_close_ = true;
        if (token == "keep-alive") said_keep_alive_ = true;
        at = comma + 1;
      }
    } else if (starts_with_ignore_case(line, "transfer-encoding:")) {
      std::string value = trimmed(std::string_view(line).substr(18));
      to_lower_ascii(value);
      if (value == "chunked")
        chunked_ = true;
      else if (value != "identity")
        return malformed(line);  // a coding the body could not be read in
    }
    return Outcome::ok;
  }

  // Body bytes as they come: written (unless the kernel already put them
  // in the file: `data` null) and shown in progress.
  Outcome take_body(const char* data, std::size_t size, int& steps) {
    total_ += static_cast<std::int64_t>(size);
    if (discard_) return total_ > kDrainLimit ? Outcome::malformed : Outcome::ok;
    if (!meter_)
      meter_.emplace(report_, length_, [length = length_](std::int64_t bytes) {
        // The text a step that shows one has.
        return http_step_progress(1, bytes, length);
      });
    meter_->advance(total_, !http_step_progress(++steps, total_, length_).empty());
    if (!data) {
      written += static_cast<std::int64_t>(size);
      line_.count(static_cast<std::int64_t>(size));
      return Outcome::ok;
    }
    if (!store({data, size})) return Outcome::write_error;
    return Outcome::ok;
  }

  Outcome read_body() {
    if (chunked_) return read_chunked_body();
    if (length_ == 0) return Outcome::ok;
    std::vector<char> buffer(kBlock);
    int steps = 0;
    // A body drained to keep its connection goes nowhere: no path to choose.
    // The digest of CHECKSUM needs the bytes in hand.
  const std::optional<CopyReason> need = console_           ? std::optional(CopyReason::console)
                                         : line_.hashing() ? std::optional(CopyReason::checksum)
                                                           : std::nullopt;
  const bool splice = !discard_ && choose_splice(connection_, pipe_, need, "HTTP body");
    for (;;) {
      std::size_t want = buffer.size();
      // The body ends at its announced length; what follows is not the
      // file's.
      if (length_ >= 0 && static_cast<std::int64_t>(want) > length_ - total_)
        want = static_cast<std::size_t>(length_ - total_);
      std::size_t got = 0;
      NetStatus s;
      const char* data = buffer.data();
      // Into a file the bytes go from the socket inside the kernel where
      // they can: copied once, not through the buffer.
      if (splice && connection_.can_splice() && pipe_.ready()) {
        s = connection_.splice_to(fd_, pipe_, want, wait_ms(Wait::http_step), got, write_error);
        if (s == NetStatus::file_error) return Outcome::write_error;
        data = nullptr;
      } else {
        s = connection_.read_some(buffer.data(), want, wait_ms(Wait::http_step), got);
      }
      if (s == NetStatus::timed_out) return Outcome::timed_out;
      if (s == NetStatus::failed) return Outcome::closed_early;
      if (s == NetStatus::closed) {
        // Without a length the close ends the body; with one it cuts it
        // short. Over TLS only close_notify tells the end from a cut.
        if (length_ >= 0) return Outcome::closed_early;
        return connection_.end_unproven() ? Outcome::tls_cut : Outcome::ok;
      }
      if (Outcome o = take_body(data, got, steps); o != Outcome::ok) return o;
      if (length_ >= 0 && total_ >= length_) return Outcome::ok;
    }
  }

  // Transfer-Encoding: chunked (RFC 9112): size lines in hex, the chunks,
  // a last chunk of size 0 and trailer lines up to an empty one.
  Outcome read_chunked_body() {
    if (!discard_)
      count_copy(console_ ? CopyReason::console : connection_.is_plain() ? CopyReason::chunked : CopyReason::tls,
                 "HTTP body");
    std::vector<char> buffer(kBlock);
    int steps = 0;
    std::string line;
    for (;;) {
      if (connection_.read_line(line, wait_ms(Wait::http_step)) != LineResult::line) return Outcome::closed_early;
      std::string size_text = trimmed(std::string_view(line).substr(0, line.find(';')));
      if (size_text.empty() || size_text.size() > 15 ||
          size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return malformed(line);
      std::int64_t left = static_cast<std::int64_t>(std::stoll(size_text, nullptr, 16));
      if (left == 0) break;
      while (left > 0) {
        std::size_t got = 0;
        NetStatus s = connection_.read_some(buffer.data(), static_cast<std::size_t>(std::min<std::int64_t>(
                                                                 left, static_cast<std::int64_t>(buffer.size()))),
                                            wait_ms(Wait::http_step), got);
        if (s == NetStatus::timed_out) return Outcome::timed_out;
        if (s != NetStatus::ok) return Outcome::closed_early;
        left -= static_cast<std::int64_t>(got);
        if (Outcome o = take_body(buffer.data(), got, steps); o != Outcome::ok) return o;
      }
      // The chunk's own line end.
      if (connection_.read_line(line, wait_ms(Wait::http_step)) != LineResult::line) return Outcome::closed_early;
      if (!line.empty()) return malformed(line);
    }
    std::size_t budget = kTrailerByteLimit;
    for (std::size_t lines = 0;; ++lines) {
      LineResult got = connection_.read_line(line, wait_ms(Wait::http_step), Connection::kLineKeep, budget);
      if (got == LineResult::too_long || (got == LineResult::line && !line.empty() && lines == kTrailerLineLimit))
        return malformed("a trailer of more than 100 lines or 64 KiB");
      if (got != LineResult::line) return Outcome::closed_early;
      if (line.empty()) return Outcome::ok;
    }
  }

  Connection& connection_;
  CommandRecord& record_;
  const Reporter& report_;
  RetrievalTarget& target_;
  const int fd_;
  SplicePipe pipe_;
  const bool console_;
  const HttpResume* resume_;
  const bool keep_alive_;  // the connection may carry another request
  ReportLine& line_;
  std::optional<TransferMeter> meter_;  // made at the body's first bytes, when its length is known
  bool skipped_body_ = false;
  bool discard_ = false;
  bool body_done_ = false;  // the body (or its absence) ended as framed
  bool persistent_ = false;
  bool said_close_ = false;
  bool said_keep_alive_ = false;
  bool chunked_ = false;
  std::int64_t length_ = -1;
  std::int64_t total_ = 0;

 public:
  std::string malformed_;  // the line that made the response malformed
};

void pause_ms(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The longest a server's Retry-After is waited for.
constexpr int kRetryAfterCap = 600000;
// A proxy of the environment without a port is at the one other tools use.
constexpr int kEnvironmentProxyPort = 1080;

// A redirect chain still redirecting after this many is a failure.
constexpr int kRedirectLimit = 10;
constexpr int kTunnelRefused = -1;

// CONNECT through the proxy: 0 when the tunnel stands, kTunnelRefused with
// the proxy's status (after its message), or the code of a proxy that did
// not answer whole.
int open_tunnel(Connection& connection, const Reporter& dest, const std::string& named_host, int port, int& status,
                const std::string& proxy_credentials) {
  std::string host;
  if (!ascii_host_name(named_host, host)) host = named_host;
  std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  std::string request = "CONNECT " + authority + " HTTP/1.0\r\nHost: " + authority + "\r\n";
  if (!proxy_credentials.empty()) {
    std::string credentials = proxy_credentials;
    request += "Proxy-Authorization: Basic " + base64_encode(credentials) + "\r\n";
  }
  connection.write_all(request + "\r\n", wait_ms(Wait::http_step));
  std::string reason;
  switch (read_connect_reply(connection, wait_ms(Wait::http_step), status, &reason)) {
    case ConnectReply::established:
      return 0;
    case ConnectReply::refused:
      // The server was never reached: the status is the proxy's.
      if (reason.empty())
        write_failure(dest, "The proxy refused the connection to %s (%d).", authority.c_str(), status);
      else
        write_failure(dest, "The proxy refused the connection to %s (%d %s).", authority.c_str(), status,
                      reason.c_str());
      return kTunnelRefused;
    case ConnectReply::malformed:
      write_failure(dest, "Malformed response from the server (%s).", "CONNECT");
      return kHttpNotResponding;
    case ConnectReply::timed_out:
      write_failure(dest, "Host is not responding.");
      return kHttpNotResponding;
    case ConnectReply::closed:
      break;
  }
  write_failure(dest, "Host closed the connection before the whole response arrived.");
  return kHttpNotResponding;
}

}  // namespace

bool is_http_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool http_status_stores_nothing(int status) { return status == 204 || status == 205 || status == 304; }

std::optional<HttpStatusLine> parse_status_line(std::string_view line) {
  if (!starts_with_ignore_case(line, "HTTP/") || line.size() < 12) return std::nullopt;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || space + 4 > line.size()) return std::nullopt;
  int code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    code = code * 10 + (line[i] - '0');
  }
  if (space + 4 < line.size() && line[space + 4] != ' ') return std::nullopt;
  if (code < 100) return std::nullopt;
  HttpStatusLine out;
  out.code = code;
  out.code_at = space + 1;
  if (line.size() > space + 5) out.reason = trimmed(line.substr(space + 5));
  return out;
}

ConnectReply read_connect_reply(Connection& connection, int limit_ms, int& status, std::string* reason) {
  status = 0;
  if (reason) reason->clear();
  // The status line and the header block within one limit.
  const Deadline deadline(limit_ms);
  auto within = [&] {
    const int left = deadline.remaining_ms();
    return ReplyLimits{left, left, left, left}.unbounded();
  };
  auto failed = [](const Reply& reply) {
    return reply.status == ReplyStatus::timed_out || reply.status == ReplyStatus::too_slow ? ConnectReply::timed_out
                                                                                            : ConnectReply::closed;
  };
  Dialogue proxy(connection, ReplyRule::status_line);
  const Reply first = proxy.expect(within());
  if (!first.whole()) return failed(first);
  // "HTTP/1.x ddd text": anything else is not an answer to CONNECT.
  const std::optional<HttpStatusLine> parsed = parse_status_line(first.first());
  if (!parsed || parsed->code_at != 9 || parsed->code > 599) return ConnectReply::malformed;
  status = parsed->code;
  if (reason) *reason = parsed->reason;
  // The header lines mean nothing to the tunnel.
  const Reply block = proxy.expect(ReplyRule::header_block, within(), [](std::string_view) {});
  if (!block.whole()) return failed(block);
  return status >= 200 && status < 300 ? ConnectReply::established : ConnectReply::refused;
}

std::string http_step_progress(int step, std::int64_t total, std::int64_t length) {
  if (step > 4 && step % 3 != 0) return {};
  if (length >= 0) {
    double pct = length == 0 ? 100.0 : static_cast<double>(total) / static_cast<double>(length) * 100.0;
    return format_text("[%1.0f%% Completed]", pct);
  }
  return format_text("[%lldk Completed]", static_cast<long long>(total / 1024));
}

int http_receive(Connection& connection, CommandRecord& record, RetrievalTarget& target,
                 const std::string& local_path, HttpResponse& response) {
  return http_receive(connection, record, Reporter(record.message_file.view()), target, local_path, response);
}

std::string http_resume_record(const std::string& source, const HttpResponse& response) {
  // Values that hold a line break are not kept: the record is lines.
  auto line = [](const char* key, const std::string& value) {
    if (value.empty() || value.find_first_of("\r\n") != std::string::npos) return std::string();
    return std::string(key) + " " + value + "\n";
  };
  return line("source", source) + line("etag", response.etag) + line("last-modified", response.last_modified) +
         "length " + std::to_string(response.length) + "\n";
}

std::string http_resume_validator(const std::string& record, const std::string& source) {
  std::string etag, modified;
  bool ours = false;
  std::size_t pos = 0;
  while (pos < record.size()) {
    std::size_t end = record.find('\n', pos);
    if (end == std::string::npos) end = record.size();
    const std::string line = record.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const std::string key = line.substr(0, blank), value = line.substr(blank + 1);
    if (key == "source") ours = value == source;
    if (key == "etag") etag = value;
    if (key == "last-modified") modified = value;
  }
  if (!ours) return {};
  // The value goes into a header line: one with a control character in it
  // is no validator of ours.
  auto clean = [](const std::string& v) {
    return std::none_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
  };
  // A weak ETag cannot stand for the bytes (RFC 9110, If-Range).
  if (!etag.empty() && etag.rfind("W/", 0) != 0 && clean(etag)) return etag;
  return clean(modified) ? modified : std::string();
}

int http_receive(Connection& connection, CommandRecord& record, const Reporter& dest, RetrievalTarget& target,
                 const std::string& local_path, HttpResponse& response, bool keep_alive, ReportLine* line,
                 const HttpResume* resume) {
  record.http_status = 0;
  record.redirect_location.clear();
  response = HttpResponse{};

  ReportLine none;
  HttpReader reader(connection, record, dest, target, keep_alive, line ? *line : none, resume);
  Outcome outcome = reader.run();
  const std::string location = reader.location;
  response = reader.facts;
  response.location = location;
  response.written = reader.written;
  response.retry_after_ms = reader.retry_after_ms;
  response.malformed = outcome == Outcome::malformed;
  response.reusable = keep_alive && outcome == Outcome::ok && reader.reusable();
  switch (outcome) {
    case Outcome::timed_out:
      write_failure(dest, "Host is not responding.");
      return kHttpNotResponding;
    case Outcome::closed_early:
      if (connection.tls_failed()) {
        write_failure(dest, "TLS error: %s.", connection.failure().c_str());
        return kTlsFailure;
      }
      write_failure(dest, "Host closed the connection before the whole response arrived.");
      return kHttpNotResponding;
    case Outcome::write_error:
      write_failure(dest, "Error writing local file (%s): %s.", local_path.c_str(),
                    std::strerror(reader.write_error ? reader.write_error : EIO));
      return kHttpLocalFile;
    case Outcome::malformed:
      write_failure(dest, "Malformed response from the server (%s).", reader.malformed_.c_str());
      return kHttpNotResponding;
    case Outcome::tls_cut: {
      std::string host;
      int port = 0;
      split_host_port(host_and_port_text(record.host_file.view()), 443, host, port);
      write_failure(dest, "The TLS connection ended before its close (%s).", host.c_str());
      return kTlsFailure;
    }
    case Outcome::ok:
      break;
  }
  return 0;
}

namespace {

// The local file's path for the record's URL: LOCALFILE in LOCALDIRECTORY,
// or a name made from the URL for "*". 0, 5, 111 or 112 after its message.
int local_path_of(const CommandRecord& record, const Reporter& dest, std::string& path) {
  if (!url_is_valid(record.host_file.view())) {
    write_failure(dest, "Invalid URL (%s).", masked_url_passwords(record.host_file.view()).c_str());
    return kInvalidUrl;
  }
  // "*" names the file after the URL, and the record keeps what the user
  // gave: the name is this transfer's.
  const bool derived = record.local_file == "*";
  std::string local_name = record.local_file.str();
  if (derived) {
    // The one fallback a URL's name has when it cannot be a plain file name.
    if (!local_target_name(record.local_dir.view(), local_name, record.host_file.view())) local_name = "index.htm";
    if (!decltype(record.local_file)::fits(local_name)) {
      write_failure(dest, "Value of LOCALFILE is too long (at most %zu characters): %s", record.local_file.limit,
                    local_name.c_str());
      return kRefused;
    }
  }
  if (local_name.empty()) {
    write_failure(dest, "No local file name is given for %s.", record.host_file.c_str());
    return kHttpLocalFile;
  }
  // "con" is the console in any directory; a name taken from the URL is
  // always a file.
  path = derived                                                 ? derived_local_path(record.local_dir.str(), local_name)
         : record.local_dir.empty() || is_console_name(local_name) ? local_name
                                                                   : join_local(record.local_dir.str(), local_name);
  return 0;
}

// The local file is made before anything is asked of the server: one that
// cannot be created fails once, with no request. 0, 77 or 111.
int open_target(const CommandRecord& record, const Reporter& dest, const std::string& path,
                RetrievalTarget& target) {
  if (record.host_file.empty()) return 0;
  // RESUME: a file (never the header block) through its partial file.
  // CHECKSUM must see every byte of the file: such a retrieval starts afresh.
  const bool resumable =
      record.resume == kChoiceYes && record.operation != Operation::http_headers && !record.checksum;
  const int err = resumable ? target.open_resumable(path) : target.open(path);
  if (err == 0) return 0;
  if (err == kLinkRefused) {
    write_failure(dest, "%s", refused_link_message().c_str());
    return kLocalFile;
  }
  write_failure(dest, "Error opening local file (%s): %s.", path.c_str(), open_error_text(err).c_str());
  return kHttpLocalFile;
}

// One value of a partial's record ("" when it has none).
std::string record_value(const std::string& record, const std::string& key) {
  const std::string prefix = key + " ";
  std::size_t pos = 0;
  while (pos < record.size()) {
    std::size_t end = record.find('\n', pos);
    if (end == std::string::npos) end = record.size();
    if (record.compare(pos, prefix.size(), prefix) == 0) return record.substr(pos + prefix.size(), end - pos - prefix.size());
    pos = end + 1;
  }
  return {};
}

// One URL into its target: up to three attempts, each a connection (of up
// to three tries), the request and its response; a redirect is followed in
// the next attempt, a download error tried again.
class UrlRetrieval {
 public:
  UrlRetrieval(CommandRecord& record, const Reporter& report, HttpSession& session, RetrievalTarget& target,
               std::string local_path, std::string shown, ReportLine& line)
      : line_(line),
        record_(record),
        dest_(report),
        session_(session),
        target_(target),
        local_path_(std::move(local_path)),
        shown_(std::move(shown)),
        named_url_(record.host_file.str()),
        named_origin_(origin_of(named_url_)),
        credentials_(!record.userid.empty() && !record.password.empty()),
        environment_proxies_(record.proxy_host.empty() && !record.proxy_none),
        policy_(retry_policy_of(record)),
        counted_(record.retries_given != 0) {}

  int run() {
    while (!ended_ && attempts_left() && !record_.host_file.empty()) attempt();
    if (!ended_ && !connected_) {
      if (!last_socks_failure().empty()) write_failure(dest_, "Through the SOCKS proxy: %s.", last_socks_failure().c_str());
      write_failure(dest_, "A connection to the HTTP server could not be established.");
      code_ = kNoConnection;
    }
    target_.abort();
    return code_;
  }

 private:
  // The design's three attempts (of three connection tries each), or with
  // RETRIES one count of retries for every failure of the URL.
  [[nodiscard]] bool attempts_left() const { return counted_ ? !exhausted_ : failures_ < 3; }
  [[nodiscard]] bool retries_left() const { return counted_ && retries_made_ < policy_.retries; }

  // The retrieval ends with `code`, whatever attempts are left.
  void end(int code) {
    code_ = code;
    ended_ = true;
  }

  // PORT stands for the port of the URL the user gave, when it names none.
  int port_for(const std::string& url) const {
    if (url == named_url_ && record_.port_given && !url_names_port(url)) return static_cast<int>(record_.port);
    return url_is_https(url) ? 443 : 80;
  }

  void attempt(bool may_reuse = true) {
    const std::string url = record_.host_file.str();
    const bool https = url_is_https(url);
    const UrlOrigin origin = origin_of(url, port_for(url));
    TlsClient* tls = nullptr;
    if (https) {
      const std::string server = origin.host + ":" + std::to_string(origin.port);
      if (int failed = session_.tls_for(tls_settings_of(record_), server, dest_, tls)) return end(failed);
    }
    if (!environment_proxy(origin)) return;
    // A connection the last request left open, when it goes the same way.
    const std::string route = route_of(origin);
    Connection connection = may_reuse ? session_.take(route) : Connection();
    const bool reused = connection.is_open();
    bool via_proxy = !record_.proxy_host.empty() || !env_proxy_.host.empty();
    if (reused)
      connected_ = true;
    else if (!connect(origin, connection, via_proxy))
      return;
    // Each request starts the file afresh (after a followed redirect whose
    // header block was stored, or a failed attempt), unless it continues
    // a partial file.
    if (written_ > 0 && !target_.resumable()) target_.rewind();
    written_ = 0;
    const std::string conditions = request_conditions();
    write_progress(dest_, "Retrieving HTTP file...%s", url.c_str());
    pause_ms(record_.pause);
    if (https && !reused && !secure(*tls, connection, origin, via_proxy)) return;
    // Authorization goes only to the scheme, host and port the user named.
    const bool authorise = credentials_ && same_origin(named_origin_, origin_of(url, port_for(url)));
    // Through a tunnel the request is the origin's own.
    const std::string request = http_request(record_, url, via_proxy && !https, authorise, session_.keep_alive(),
                                             proxy_credentials_, conditions);
    // A request that does not go out shows as a response that never comes.
    const NetStatus sent = connection.write_all(request, wait_ms(Wait::http_step));
    // A kept connection the server closed before it read the request: that
    // request is asked again, once, on a new connection. Only while nothing
    // of its response came: a response that began and broke off is a failed
    // download like any other, never silently repeated.
    if (reused) {
      const Start start = sent == NetStatus::ok ? response_start(connection) : Start::closed;
      if (start == Start::closed) {
        connection.close();
        return attempt(false);
      }
      if (start == Start::silent) {
        write_failure(dest_, "Host is not responding.");
        return download_failed(kHttpNotResponding, HttpResponse{});
      }
    }
    HttpResponse response;
    // Only the last response's bytes are the file's.
    line_.restart();
    const int rc =
        http_receive(connection, record_, dest_, target_, local_path_, response, session_.keep_alive(), &line_,
                     target_.resumable() ? &resume_ : nullptr);
    if (response.reusable)
      session_.keep(route, std::move(connection));
    else if (rc == 0)
      end_connection(connection);
    else
      connection.close();
    written_ = response.written;
    if (rc != 0) return download_failed(rc, response);
    judge(url, response);
  }

  // The proxy the environment names for this URL's scheme, when the user
  // and the profile named none and no_proxy does not list its host. False
  // when the variable holds no proxy (the retrieval ends).
  bool environment_proxy(const UrlOrigin& origin) {
    env_proxy_ = ProxyUrl{};
    proxy_credentials_.clear();
    if (!record_.proxy_host.empty()) {
      // A proxy the user wrote as a URL may carry its own credentials.
      ProxyUrl given;
      if (record_.proxy_host.view().find("://") != std::string_view::npos &&
          parse_proxy(record_.proxy_host.view(), ProxyUrl::Kind::http, given) && given.has_credentials)
        proxy_credentials_ = given.user + ":" + given.password;
      return true;
    }
    if (!environment_proxies_) return true;
    const std::string text = environment_proxy_for(origin.https ? "https" : "http");
    if (text.empty()) return true;
    ProxyUrl proxy_url;
    if (!parse_proxy(text, ProxyUrl::Kind::http, proxy_url)) {
      write_failure(dest_, "The proxy the environment names is not valid (%s).", masked_url_passwords(text).c_str());
      end(kRefused);
      return false;
    }
    // A SOCKS proxy in ALL_PROXY is the connection's, not an HTTP proxy.
    if (proxy_url.kind != ProxyUrl::Kind::http || environment_skips_proxy(origin.host, origin.port)) return true;
    env_proxy_ = proxy_url;
    if (proxy_url.has_credentials) proxy_credentials_ = proxy_url.user + ":" + proxy_url.password;
    return true;
  }

  // The route of a request to `origin`, the proxy rule applied as connect()
  // will apply it.
  std::string route_of(const UrlOrigin& origin) {
    bool via_proxy = false;
    const ConnectTarget hop = first_hop(origin, via_proxy);
    return http_route(origin.https, origin.host, origin.port, via_proxy ? hop.host : std::string(),
                      via_proxy ? hop.port : 0, tls_settings_of(record_), hop.socks);
  }

  // Where the connection to `origin` goes first: the origin itself, or the
  // proxy (the user's, else the environment's), each perhaps through a SOCKS
  // proxy. The proxy ignore file is applied first.
  ConnectTarget first_hop(const UrlOrigin& origin, bool& via_proxy) {
    apply_proxy_ignore_file(record_, dest_);
    ConnectTarget to{origin.host, origin.port, {}};
    via_proxy = !record_.proxy_host.empty();
    if (via_proxy) {
      ProxyUrl given;
      if (record_.proxy_host.view().find("://") != std::string_view::npos &&
          parse_proxy(record_.proxy_host.view(), ProxyUrl::Kind::http, given)) {
        to.host = given.host;
        to.port = given.port ? given.port : static_cast<int>(record_.proxy_port);
      } else {
        split_host_port(record_.proxy_host.view(), record_.proxy_port, to.host, to.port);
      }
    } else if (!env_proxy_.host.empty()) {
      via_proxy = true;
      to.host = env_proxy_.host;
      to.port = env_proxy_.port ? env_proxy_.port : kEnvironmentProxyPort;
    }
    to.socks = socks_route(record_, to.host, to.port);
    return to;
  }

  // How the response on a kept connection starts: its first byte came,
  // the connection ended first (the server had closed it), or the server
  // stayed silent (not responding, as on a new connection).
  enum class Start { begun, closed, silent };
  static Start response_start(Connection& connection) {
    if (connection.buffered() > 0) return Start::begun;
    const NetStatus got = connection.fill(wait_ms(Wait::http_step));
    if (got == NetStatus::ok) return Start::begun;
    return got == NetStatus::timed_out ? Start::silent : Start::closed;
  }

  // The proxy rule is looked at again before each try. False when there is
  // no connection (the attempt failed, or the retrieval ended).
  bool connect(const UrlOrigin& origin, Connection& connection, bool& via_proxy) {
    std::string name;
    RetryPolicy policy = policy_;
    policy.retries_made = counted_ ? retries_made_ : 0;
    int attempts = 0;
    const ConnectStatus status = connect_with_retries(
        [&] {
          const ConnectTarget to = first_hop(origin, via_proxy);
          name = to.host;
          return to;
        },
        shown_, [this](const std::string& line) { write_progress(dest_, "%s", line.c_str()); }, connection, policy,
        &attempts);
    if (counted_) {
      retries_made_ += attempts - 1;
      exhausted_ = status == ConnectStatus::failed;
    }
    if (status == ConnectStatus::unresolved) {
      // Another try would get the same answer.
      write_failure(dest_, "Could not resolve host [%s].", name.c_str());
      end(kNoConnection);
      return false;
    }
    connected_ = status == ConnectStatus::connected;
    if (!connected_) ++failures_;
    return connected_;
  }

  // TLS to the origin: through the proxy a tunnel to it, and TLS inside.
  // False when the attempt ends here.
  bool secure(TlsClient& tls, Connection& connection, const UrlOrigin& origin, bool via_proxy) {
    if (via_proxy) {
      int status = 0;
      const int rc = open_tunnel(connection, dest_, origin.host, origin.port, status, proxy_credentials_);
      if (rc == kTunnelRefused) {
        end(status);
        return false;
      }
      if (rc != 0) {
        code_ = rc;
        ++failures_;
        return false;
      }
    }
    // A session the server gave on an earlier connection is offered again.
    if (int failed = start_tls(tls, connection, origin.host, dest_, true, true, true)) {
      // A certificate that is not trusted now is not trusted on a retry.
      end(failed);
      return false;
    }
    return true;
  }

  void download_failed(int rc, const HttpResponse& response) {
    code_ = rc;
    ++failures_;
    // A failure after data went where it cannot be taken back ends here:
    // trying again would deliver the data twice. A partial file is
    // continued instead.
    if (written_ > 0 && !target_.resumable() && !target_.rewind()) return end(rc);
    // The next attempt would fail the same way.
    if (rc == kHttpLocalFile || response.malformed) return end(rc);
    if (counted_ && !retries_left()) return end(rc);
    // A back-off does not pause after the last attempt.
    if (policy_.backoff && !counted_ && failures_ >= 3) return;
    write_progress(dest_, "HTTP Download Error");
    retry_pause(policy_.pause_before(counted_ ? ++retries_made_ : failures_));
    write_progress(dest_, "Re-Trying Download...");
  }

  // Range and If-Range for a partial file there is a record of; with
  // IFNEWER, the local file's time (and the ETag it was stored with).
  std::string request_conditions() {
    std::string lines;
    resume_ = HttpResume{0, named_url_};
    if (target_.resumable()) {
      const std::int64_t have = target_.partial_size();
      const std::string validator = http_resume_validator(target_.partial_record(), named_url_);
      if (have > 0 && !validator.empty() && target_.continue_partial()) {
        resume_.offset = have;
        lines += "Range: bytes=" + std::to_string(have) + "-\r\nIf-Range: " + validator + "\r\n";
      }
    }
    conditional_ = false;
    if (record_.if_newer && record_.operation != Operation::http_headers) {
      const LocalStamp stamp = local_stamp_of(local_path_);
      if (stamp.mtime >= 0) {
        conditional_ = true;
        lines += "If-Modified-Since: " + http_date_text(stamp.mtime) + "\r\n";
        if (!stamp.tag.empty() && std::none_of(stamp.tag.begin(), stamp.tag.end(), [](char c) {
              return static_cast<unsigned char>(c) < 32 || c == 127;
            }))
          lines += "If-None-Match: " + stamp.tag + "\r\n";
      }
    }
    return lines;
  }

  // A 416 to a Range: the partial is whole when it holds what the server
  // says the file holds; else it is started afresh in the next attempt.
  bool partial_is_whole(const HttpResponse& response) {
    if (!target_.resumable() || resume_.offset <= 0) return false;
    if (response.range_given && response.range.total == target_.partial_size()) return true;
    target_.start_partial(std::string());
    ++failures_;
    return false;
  }

  // With RETRIES, a status that says the server may answer later (RFC 9110
  // 15.5.9, 15.6.1, 15.6.3 to 15.6.5, RFC 6585 4) is asked again, after the
  // Retry-After of a 429 or 503 (capped) or the back-off. False when the
  // response is final.
  bool retry_status(int status, const HttpResponse& response) {
    const bool transient =
        status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
    if (!transient || !retries_left()) return false;
    // A header block already on the console cannot be taken back.
    if (written_ > 0 && !target_.rewind()) return false;
    written_ = 0;
    code_ = status;
    ++retries_made_;
    int pause = policy_.pause_before(retries_made_);
    if ((status == 429 || status == 503) && response.retry_after_ms >= 0)
      pause = std::min(response.retry_after_ms, kRetryAfterCap);
    write_progress(dest_, "HTTP error(%d) returned while retrieving URL.", status);
    retry_pause(pause);
    write_progress(dest_, "Re-Trying Download...");
    return true;
  }

  // A whole response: a redirect to follow, or the final one, kept or not.
  void judge(const std::string& url, const HttpResponse& response) {
    const int status = record_.http_status;
    if (status == 304 && conditional_) {
      // IFNEWER asked for nothing older than what is here: success.
      ended_ = true;
      code_ = 0;
      write_message(dest_, "Local file is current (%s).", masked_url_passwords(named_url_).c_str());
      return;
    }
    if (status == 416 && !partial_is_whole(response)) {
      if (!ended_ && failures_ < 3) return;  // afresh in the next attempt
    } else if (status == 416) {
      ended_ = true;
      code_ = 0;
      return commit(response);
    }
    // 303 asks for a GET of the location, 307 and 308 for the same request
    // again: this client's requests are GET (or HEAD) either way.
    if (is_http_redirect(status) && !response.location.empty()) return follow(url, response.location);
    if (retry_status(status, response)) return;
    ended_ = true;
    code_ = 0;
    if (is_http_redirect(status)) {
      // Nowhere to go: the redirect's own body is not the file.
      code_ = kHttpTooManyRedirects;
      write_failure(dest_, "The server redirected (%d) without a location.", status);
    } else if (status > 399 || (http_status_stores_nothing(status) && record_.operation != Operation::http_headers)) {
      // No content (204, 205) or not modified (304, asked for by no
      // condition of ours): an existing file stays as it is. Their header
      // block is stored as any other.
      code_ = status;
      write_failure(dest_, "HTTP error(%d) returned while retrieving URL.", status);
    }
    // The header block is what RETRIEVEHEADERS asked for; an error page
    // never replaces the user's file.
    if (code_ != 0 && record_.operation != Operation::http_headers) return;
    if (status == 206 && response.range.total >= 0 && target_.partial_size() != response.range.total) {
      write_failure(dest_, "Host closed the connection before the whole response arrived.");
      code_ = kHttpNotResponding;
      return;
    }
    commit(response);
  }

  void commit(const HttpResponse& response) {
    if (record_.keep_time != kChoiceNo && record_.operation != Operation::http_headers) {
      std::string modified = response.last_modified;
      if (modified.empty() && target_.resumable()) modified = record_value(target_.partial_record(), "last-modified");
      target_.keep_time(http_date_seconds(modified));
    }
    if (!response.etag.empty() && record_.operation != Operation::http_headers) target_.keep_tag(response.etag);
    if (!target_.commit()) {
      write_failure(dest_, "Error writing local file (%s): %s.", local_path_.c_str(),
                    std::strerror(errno ? errno : EIO));
      code_ = kHttpLocalFile;
    }
  }

  void follow(const std::string& url, const std::string& location) {
    const std::string next = url_is_valid(location) ? resolve_location(url, location) : std::string();
    if (next.empty() || next.size() > kUrlLimit) {
      write_failure(dest_, "Invalid URL (%s).", location.c_str());
      return end(kInvalidUrl);
    }
    if (++redirects_ > kRedirectLimit) {
      write_failure(dest_, "Too many redirects (%s).", next.c_str());
      return end(kHttpTooManyRedirects);
    }
    record_.host_file.set(next);
    code_ = 0;
  }

  ReportLine& line_;
  CommandRecord& record_;
  const Reporter& dest_;
  HttpSession& session_;
  RetrievalTarget& target_;
  const std::string local_path_;
  const std::string shown_;  // the host the progress lines name
  const std::string named_url_;
  const UrlOrigin named_origin_;
  const bool credentials_;
  const bool environment_proxies_;  // neither the user nor the profile named a proxy
  ProxyUrl env_proxy_;             // the environment's for this attempt's URL (no host: none)
  std::string proxy_credentials_;   // "user:password" for the proxy, from its URL
  int code_ = 0;
  bool ended_ = false;      // a final response, or a failure no attempt mends
  bool connected_ = false;  // the last attempt had its connection
  int failures_ = 0;
  const RetryPolicy policy_;
  const bool counted_;     // RETRIES given: every failure takes one of them
  int retries_made_ = 0;   // with RETRIES
  bool exhausted_ = false;  // with RETRIES: the connection tries used them all
  int redirects_ = 0;
  std::int64_t written_ = 0;  // bytes already in the target
  HttpResume resume_;         // where this attempt continues the partial file
  bool conditional_ = false;  // this attempt asked If-Modified-Since
};

}  // namespace

int http_get_url(CommandRecord& record) { return http_get_url(record, Reporter(record.message_file.view())); }

int http_get_url(CommandRecord& record, const Reporter& dest) {
  HttpSession session;
  return http_get_url(record, dest, session);
}

namespace {

int get_url(CommandRecord& record, const Reporter& dest, HttpSession& session, ReportLine& line) {
  std::string local_path;
  if (int refused = local_path_of(record, dest, local_path)) return refused;
  split_host_url(record);
  if (int failed = apply_proxy_ignore_file(record, dest)) return failed;
  const std::string shown = record.proxy_host.empty() ? record.host.str() : masked_url_passwords(record.proxy_host.view());
  write_progress(dest, "Connect to host...%s", shown.c_str());
  line.set_local(local_path);
  RetrievalTarget target;
  if (int failed = open_target(record, dest, local_path, target)) return failed;
  UrlRetrieval retrieval(record, dest, session, target, local_path, shown, line);
  return retrieval.run();
}

}  // namespace

int http_get_url(CommandRecord& record, const Reporter& dest, HttpSession& session) {
  ReportLine line(dest, record.operation == Operation::http_headers ? "headers" : "retrieve", std::string());
  // The URL the user named (its password masked in the report).
  line.set_remote(record.host_file.str());
  const int code = get_url(record, dest, session, line);
  line.set_host(record.host.str());
  return line.finish(code);
}

namespace {

// A control-file record made ready to fetch: its copy of the record with
// the names, keywords and login it says, and the reporter of its messages.
struct PreparedRecord {
  int number = 0;
  CommandRecord copy{};
  std::optional<Reporter> report;
};

// 0 with `out` ready, or the record's failure (after its message).
int prepare_record(const CommandRecord& record, RecordLogins& logins, const Reporter& report, int number,
                   const ControlRecord& fields, const std::string& line, PreparedRecord& out) {
  out.number = number;
  CommandRecord& copy = out.copy;
  copy = record;
  Refusal refusal = assign_value(copy.local_file, fields.first, "LOCALFILE");
  if (!refusal) refusal = assign_value(copy.host_file, fields.second, "HOSTFILE");
  if (refusal) return report_refused_record(report, refusal, line);
  normalise_path(copy.local_file, kLocalForm);
  if ((refusal = apply_record_keywords(copy, fields.rest))) return report_refused_record(report, refusal, line);
  // The record's own "user:password@", before anything shows its URL.
  if (take_url_credentials(copy, refusal) != 0) return report_refused_record(report, refusal, line);
  // A record that logs on as nobody names a host of its own: the .netrc
  // entry of that host, never the command's.
  if (copy.userid.empty() && copy.password.empty()) {
    Url url;
    if (parse_url(copy.host_file.view(), url) == UrlParse::ok) {
      const int port = url.port ? url.port : url.scheme == UrlScheme::https ? 443 : 80;
      if ((refusal = logins_from_netrc(copy, url.host, port, false)))
        return report_refused_record(report, refusal, line);
    }
  }
  if (int failed = logins.complete(copy, fields.rest)) return failed;
  // The record's failure messages say which URL failed.
  out.report = report.for_record(copy.message_file.view(), copy.host_file.view());
  return 0;
}

int fetch_record(PreparedRecord& prepared, int record_count, HttpSession& session) {
  write_message(*prepared.report, "Retrieving File [%d of %d]...%s", prepared.number, record_count,
                prepared.copy.host_file.c_str());
  // The terminal's progress line says which record's file moves.
  const BatchPosition position(prepared.number, record_count);
  return http_get_url(prepared.copy, *prepared.report, session);
}

// A control file of more than one record keeps its connections alive: its
// requests are HTTP/1.1, and those to the same server share a connection.
bool keeps_alive(const CommandRecord& record) { return record.record_count > 1; }

// The records over PARALLEL(n) workers, each with its own session (its own
// kept connections), taking the next record from one queue. Every record is
// read first; each is made ready (keywords, login, which may ask at the
// console) one at a time, in the order taken. Its start and end are whole
// lines naming it, and no progress line shows while several run. A record
// that may write to standard output makes it one worker.
int retrieve_in_parallel(const CommandRecord& record, RecordLogins& logins, const Reporter& report, int workers) {
  std::vector<QueuedRecord> queued;
  if (int failed = read_control_records(record, report, "file:", RecordForm::two_names, false, queued))
    return failed;
  // Bodies for standard output come one after another, in the file's order.
  for (const QueuedRecord& line : queued)
    if (mentions_console(line.line)) workers = 1;
  const bool several = workers > 1 && queued.size() > 1;
  const Reporter base = several ? report.without_progress() : report;
  std::mutex preparing;
  HttpSession first(keeps_alive(record));
  ParallelPlan<HttpSession> plan;
  plan.workers = workers;
  plan.open = [&](int) { return std::make_unique<HttpSession>(keeps_alive(record)); };
  plan.run = [&](HttpSession& session, std::size_t unit) {
    const QueuedRecord& line = queued[unit];
    if (!line.well_formed) return static_cast<int>(kRefused);  // said as it was read
    PreparedRecord prepared;
    {
      const std::lock_guard<std::mutex> lock(preparing);
      if (int failed = prepare_record(record, logins, base, line.number, line.fields, line.line, prepared))
        return failed;
    }
    // Named as it was asked for: a redirect changes the record's URL.
    const std::string shown = prepared.copy.host_file.str();
    const int code = fetch_record(prepared, record.record_count, session);
    if (code == 0 && several)
      write_message(*prepared.report, "Done [%d of %d] --> %s", prepared.number, record.record_count, shown.c_str());
    return code;
  };
  return first_failure(run_parallel(first, queued.size(), plan));
}

}  // namespace

int http_retrieve(CommandRecord& record, RecordLogins& logins, const Reporter& report) {
  if (record.control_file.empty()) return http_get_url(record, report);
  if (const int workers = parallel_sessions(record); workers > 1)
    return retrieve_in_parallel(record, logins, report, workers);
  HttpSession session(keeps_alive(record));
  // The run ends with its first failure, 0 when every record succeeded.
  return run_control_records(record, report, "file:", RecordForm::two_names, false,
                             [&](int number, const ControlRecord& fields, const std::string& line) {
                               PreparedRecord prepared;
                               if (int failed =
                                       prepare_record(record, logins, report, number, fields, line, prepared))
                                 return failed;
                               return fetch_record(prepared, record.record_count, session);
                             });
}

}  // namespace brimlet
