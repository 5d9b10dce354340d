#pragma once
// HTTP RETRIEVE and RETRIEVEHEADERS: an HTTP/1.0 GET (or HEAD) of a URL,
// directly or through a proxy, with Basic authorisation, redirects and
// retries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_record.h"
#include "core/record_logins.h"
#include "http/http_url.h"
#include "net/connection.h"
#include "platform/exit_code.h"
#include "platform/retrieval_target.h"
#include "support/messages.h"
#include "support/report.h"

namespace brimlet {

// Results: 0, the codes of platform/exit_code.h for HTTP (a response that
// breaks HTTP's framing is a host that does not answer properly,
// kHttpNotResponding, never retried into the same file), or the HTTP status
// from 400 up.

// The driver: one URL, or one per "file:" record of the control file, each
// record logged on as `logins` completes it.
int http_retrieve(CommandRecord& record, RecordLogins& logins, const Reporter& report);
// One URL into its local file: up to three attempts (each of up to three
// connection tries); redirects and download errors use up the attempts.
// Without a reporter, to the record's destination as a run of its own.
int http_get_url(CommandRecord& record, const Reporter& report);
int http_get_url(CommandRecord& record);
// The same within `session`: its kept connections are used (and, when it
// keeps them alive, the requests are HTTP/1.1 with keep-alive).
class HttpSession;
int http_get_url(CommandRecord& record, const Reporter& report, HttpSession& session);

// What one response was, beside `http_status` and `redirect_location`.
struct HttpResponse {
  std::string location;      // the "location:" value as received, whole
  std::int64_t written = 0;  // bytes written to the target
  bool malformed = false;    // the server broke HTTP's framing
  std::string etag;          // the ETag value, quotes kept
  std::string last_modified; // the Last-Modified value as received
  std::int64_t length = -1;  // Content-Length, -1 when none came
  ContentRange range;        // Content-Range (first -1 when none came)
  bool range_given = false;
  int retry_after_ms = -1;   // Retry-After, from now; -1 when none came
  bool reusable = false;     // ended as framed, the server keeps the connection
};

// A retrieval that continues a partial file: `offset` bytes are in it, and
// a 200 starts it afresh with the record of `source` (the URL the user
// named); a 206 must continue at `offset`.
struct HttpResume {
  std::int64_t offset = 0;
  std::string source;
};

// Receives one response on `connection` into `target` (open, and empty):
// the body, or with RETRIEVEHEADERS the header block. The caller commits,
// rewinds or drops the target. Neither a redirect's body nor an error
// page is wanted. `local_path` is
// only for messages. With `keep_alive` the connection is to carry further
// requests: a body no one wants is read past (up to 1 MiB) rather than
// left unread, and `reusable` says whether the connection may be kept.
// `line`, when given, counts (and with CHECKSUM hashes) the bytes stored
// and takes the Last-Modified time.
int http_receive(Connection& connection, CommandRecord& record, const Reporter& report, RetrievalTarget& target,
                 const std::string& local_path, HttpResponse& response, bool keep_alive = false,
                 ReportLine* line = nullptr, const HttpResume* resume = nullptr);
// What a partial file was cut from: the URL and the response's validators.
std::string http_resume_record(const std::string& source, const HttpResponse& response);
// The validator If-Range sends for a partial's record made for `source`: a
// strong ETag, else the Last-Modified date; "" when the record is none of
// this URL's.
std::string http_resume_validator(const std::string& record, const std::string& source);
int http_receive(Connection& connection, CommandRecord& record, RetrievalTarget& target,
                 const std::string& local_path, HttpResponse& response);

// 301, 302, 303, 307, 308: followed to their location.
bool is_http_redirect(int status);
// 204, 205, 304: a status without content for the file, never stored.
bool http_status_stores_nothing(int status);

// A status line, "HTTP/x.y ddd reason": its code (100 and up), where the
// code begins, and the reason, trimmed. Empty for any other line.
struct HttpStatusLine {
  int code = 0;
  std::size_t code_at = 0;
  std::string reason;
};
std::optional<HttpStatusLine> parse_status_line(std::string_view line);

// The proxy's answer to CONNECT: its status line and header lines up to the
// empty line, all within the limit. `status` is the proxy's code, `reason`
// (when given) the text after it on the status line.
enum class ConnectReply { established, refused, malformed, closed, timed_out };
ConnectReply read_connect_reply(Connection& connection, int limit_ms, int& status, std::string* reason = nullptr);

// The progress line after body step `step` (from 1), or "" when that step
// shows none; `length` < 0 when no Content-Length came.
std::string http_step_progress(int step, std::int64_t total, std::int64_t length);

}  // namespace brimlet
