// One HTTP response as the server sends it, read by http_receive over a
// socket pair: the header block (status, location, length, any case), then
// the body or, for RETRIEVEHEADERS, the stored header block. The stored
// file must be exactly what the response says, and nothing at all when the
// response was cut off.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "http/http_retrieve.h"
#include "net/connection.h"
#include "platform/retrieval_target.h"
#include "support/text_utils.h"

using namespace brimlet;
using namespace brimlet::fuzz;

namespace {

// What the response should lead to, worked out from its bytes alone and compared with
// http_receive's result. A length of -1 means none was announced, which differs from 0: the first
// reads the body to the close, the second stores nothing.
struct Model {
  bool complete = false;   // the empty line arrived
  bool malformed = false;  // the framing is broken
  std::vector<std::string> lines;  // the final block, up to and without the empty line
  std::string body;
  int status = 0;
  std::string location;
  long long length = -1;
  bool chunked = false;
};

// Gives the code, or -1 for a line that is no status line. In "HTTP/1.1 200 OK" the blank is at 8,
// the digits at 9 to 11, and position 12 must be a blank or the end, so "HTTP/1.1 2000" fails. A
// code below 100, such as 099, fails too.
int status_of(const std::string& line) {
  if (!starts_with_ignore_case(line, "HTTP/") || line.size() < 12) return -1;
  std::size_t space = line.find(' ');
  if (space == std::string::npos || space + 4 > line.size()) return -1;
  for (std::size_t i = space + 1; i < space + 4; ++i)
    if (line[i] < '0' || line[i] > '9') return -1;
  if (space + 4 < line.size() && line[space + 4] != ' ') return -1;
  int code = std::stoi(line.substr(space + 1, 3));
  return code >= 100 ? code : -1;
}

Model model_of(std::string_view data) {
  Model m;
  std::size_t pos = 0;
  auto next = [&](std::string& line) {
    std::size_t lf = data.find('\n', pos);
    // Bytes after the last LF are not a line; they count as cut off, and `pos` stays before them.
    if (lf == std::string_view::npos) return false;
    line = kept_line(data.substr(pos, lf - pos));
    pos = lf + 1;
    return true;
  };
  std::string line;
  for (;;) {
    if (!next(line)) return m;
    m.status = status_of(line);
    if (m.status < 0) {
      // Broken framing counts as complete, although the block may never end, so that the caller
      // gets to its `malformed` test and doesn't take the response for a cut-off one.
      m.complete = true;
      m.malformed = true;
      return m;
    }
    // A 1xx block is interim: its lines are read up to the empty one and dropped, and the loop
    // expects another status line after it.
    if (m.status >= 200) break;
    do {
      if (!next(line)) return m;
    } while (!line.empty());
  }
  for (;;) {
    // On the first pass `line` still holds the final status line, so it heads the stored lines.
    m.lines.push_back(line);
    if (!next(line)) return m;
    if (line.empty()) break;
    if (starts_with_ignore_case(line, "location:")) {
      m.location = trimmed(std::string_view(line).substr(9));
    } else if (starts_with_ignore_case(line, "content-length:")) {
      std::string v = trimmed(std::string_view(line).substr(15));
      // Eighteen digits always fit a long long, and the digit tests stand before std::stoll, so it
      // can't throw. A repeated length passes when its value is equal, as 5 and 05 are.
      if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos ||
          (m.length >= 0 && std::stoll(v) != m.length)) {
        m.complete = true;
        m.malformed = true;
        return m;
      }
      m.length = std::stoll(v);
    } else if (starts_with_ignore_case(line, "transfer-encoding:")) {
      std::string v = trimmed(std::string_view(line).substr(18));
      for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The whole value is compared, so "gzip, chunked" is malformed. A later "identity" doesn't
      // undo an earlier "chunked".
      if (v == "chunked") {
        m.chunked = true;
      } else if (v != "identity") {
        m.complete = true;
        m.malformed = true;
        return m;
      }
    }
  }
  m.complete = true;
  m.body = std::string(data.substr(pos));
  // Chunked framing overrides an announced length, but only here at the end, so two conflicting
  // lengths are malformed even in a chunked response.
  if (m.chunked) m.length = -1;
  return m;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  use_short_limits();  // a cut-off response must not stall the fuzzer
  FuzzedDataProvider in(data, size);
  const bool headers_only = in.ConsumeBool();
  // A connection meant to carry more requests reads the same response the
  // same way (a body no one stores is read past instead of left).
  const bool keep_alive = in.ConsumeBool();
  const std::string response = in.ConsumeRemainingBytesAsString();

  int fds[2];
  preloaded_socket_pair(response, fds);

  CommandRecord r = zero_record();
  r.message_file.set("none");
  r.host_file.set("http://example.test/file");
  r.operation = headers_only ? Operation::http_headers : Operation::http_retrieve;
  Connection connection{UniqueFd(fds[0])};
  // The same path serves each input. Removing what an earlier one left makes the existence tests
  // below speak of this response.
  const std::string path = scratch_file("response");
  ::unlink(path.c_str());
  RetrievalTarget target;
  FUZZ_CHECK(target.open(path) == 0, "the target opens");
  HttpResponse got;
  const int rc = http_receive(connection, r, Reporter("none"), target, path, got, keep_alive);
  if (rc == 0) FUZZ_CHECK(target.commit(), "a whole response is stored");
  else target.abort();
  ::close(fds[1]);

  const Model m = model_of(response);
  FUZZ_CHECK(rc == 0 || rc == kHttpNotResponding, "the designed results");
  if (!m.complete) {
    FUZZ_CHECK(rc == kHttpNotResponding, "a header block cut off is a failure");
    FUZZ_CHECK(::access(path.c_str(), F_OK) != 0, "a cut-off response leaves no file");
    return 0;
  }
  if (m.malformed) {
    FUZZ_CHECK(rc == kHttpNotResponding && got.malformed, "broken framing is a failure");
    FUZZ_CHECK(::access(path.c_str(), F_OK) != 0, "a malformed response leaves no file");
    return 0;
  }
  FUZZ_CHECK(r.http_status == m.status, "status from the final status line");
  const bool no_body = headers_only || m.status == 204 || m.status == 205 || m.status == 304;
  // The check goes one way: `reusable` needs all of these, but a connection not marked reusable
  // passes whatever the response was.
  if (got.reusable)
    FUZZ_CHECK(keep_alive && rc == 0 && (no_body || m.chunked || m.length >= 0) && connection.buffered() == 0,
               "only a whole, framed response leaves its connection for the next request");
  FUZZ_CHECK(got.location == m.location, "location from the last location: line");
  const std::string stored = ::access(path.c_str(), F_OK) == 0 ? read_whole(path) : std::string();
  if (headers_only) {
    FUZZ_CHECK(rc == 0, "a whole header block is stored");
    std::string want = "URL-Address: http://example.test/file\r\n";
    // Lines are joined as kept_line gives them, so one sent with a bare LF is expected with CR LF,
    // and one over 1023 bytes is expected cut.
    for (const std::string& l : m.lines) want += l + "\r\n";
    want += "\r\n";
    FUZZ_CHECK(stored == want, "RETRIEVEHEADERS stores the final header block with CR LF");
    return 0;
  }
  const bool skipped = m.status > 399 || m.status == 301 || m.status == 302 || m.status == 303 || m.status == 307 ||
                       m.status == 308 || m.status == 204 || m.status == 205 || m.status == 304;
  if (skipped || (!m.chunked && m.length == 0)) {
    FUZZ_CHECK(rc == 0 && stored.empty(), "no body stored");
    return 0;
  }
  if (m.chunked) {
    // The chunked fuzz target checks the decoding; here only the outcome.
    FUZZ_CHECK(rc == 0 || ::access(path.c_str(), F_OK) != 0, "a failed chunked body leaves no file");
    return 0;
  }
  if (m.length < 0) {
    FUZZ_CHECK(rc == 0 && stored == m.body, "without a length the close ends the body");
    return 0;
  }
  // Too few bytes fail, but bytes past the announced length are no error: with a length of 3, "ab"
  // is cut short, while "abcde" is stored as "abc".
  if (static_cast<long long>(m.body.size()) < m.length) {
    FUZZ_CHECK(rc == kHttpNotResponding, "a body cut short is a failure");
    FUZZ_CHECK(::access(path.c_str(), F_OK) != 0, "a cut-short body leaves no file");
    return 0;
  }
  FUZZ_CHECK(rc == 0, "a whole body is stored");
  FUZZ_CHECK(stored == m.body.substr(0, static_cast<std::size_t>(m.length)),
             "the body as sent, cut at its announced length");
  return 0;
}
