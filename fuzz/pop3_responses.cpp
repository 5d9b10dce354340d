// Pipelined POP3 responses matched to their requests, read over a socket
// pair the way a retrieval reads them: for any requests and any bytes, each
// response is judged as the rules say (status line form, the LIST reply's
// number, a RETR text against the octets it announced, the size limit),
// the text handed on is the response's own unstuffed text, and bytes left
// when no response is due are always seen.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "pop3/pop3_responses.h"
#include "pop3/pop3_wire.h"

using namespace brimlet;
using namespace brimlet::fuzz;

namespace {

bool starts_word(const std::string& line, const char* word) {
  const std::string w(word);
  if (line.size() < w.size()) return false;
  for (std::size_t i = 0; i < w.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(line[i])) != w[i]) return false;
  return line.size() == w.size() || line[w.size()] == ' ';
}

// The rules, read straight off the bytes.
struct Model {
  std::string_view data;
  std::size_t pos = 0;

  // One line without its LF as a line reader keeps it; nothing when the
  // stream ends before a LF.
  std::optional<std::string> line() {
    std::size_t lf = data.find('\n', pos);
    if (lf == std::string_view::npos) {
      pos = data.size();
      return std::nullopt;
    }
    std::string l = kept_line(data.substr(pos, lf - pos));
    pos = lf + 1;
    return l;
  }

  ResponseEnd status(const Pop3Request& r, std::string& got) {
    std::optional<std::string> l = line();
    if (!l) return ResponseEnd::closed;
    got = *l;
    if (starts_word(got, "-ERR")) return ResponseEnd::negative;
    if (!starts_word(got, "+OK")) return ResponseEnd::out_of_step;
    if (r.kind == Pop3Request::Kind::size) {
      std::optional<ListEntry> e = parse_list_reply(got);
      if (!e || e->number != r.number) return ResponseEnd::out_of_step;
    }
    return ResponseEnd::whole;
  }

  // A message's text: lines up to "." alone (CR LF or LF), a leading "."
  // of any other line removed.
  ResponseEnd text(const Pop3Request& r, const std::string& status, std::int64_t max_bytes, std::string& text) {
    std::int64_t received = 0, bare_lf = 0, crlf = 0;
    for (;;) {
      std::size_t lf = data.find('\n', pos);
      std::string_view raw = data.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos + 1);
      if (raw == ".\r\n" || raw == ".\n") {
        pos += raw.size();
        break;
      }
      if (lf == std::string_view::npos) {
        // The last, unfinished line: what of it can be known is passed on,
        // then the stream ends. A lone "." (or ".\r") could still become
        // the end line and is held back.
        std::string part(raw);
        if (part == "." || part == ".\r") part.clear();
        else if (part.size() >= 2 && part[0] == '.' && part[1] == '.') part.erase(0, 1);
        if (max_bytes >= 0 && received + static_cast<std::int64_t>(part.size()) > max_bytes) return ResponseEnd::too_large;
        return ResponseEnd::closed;
      }
      std::string piece(raw);
      if (piece.size() >= 2 && piece[0] == '.' && piece[1] == '.') piece.erase(0, 1);
      received += static_cast<std::int64_t>(piece.size());
      if (max_bytes >= 0 && received > max_bytes) return ResponseEnd::too_large;
      text += piece;
      pos = lf + 1;
    }
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') (i > 0 && text[i - 1] == '\r' ? crlf : bare_lf)++;
    if (r.kind != Pop3Request::Kind::message) return ResponseEnd::whole;
    const std::int64_t announced = announced_octets(status);
    if (announced < 0) return ResponseEnd::whole;
    const std::int64_t with_crlf = received + bare_lf, with_lf = received - crlf;
    const bool ends = !text.empty() && text.back() == '\n';
    const bool fits = announced == received || announced == with_crlf || announced == with_lf ||
                      (ends && (announced == with_crlf - 2 || announced == with_lf - 1));
    return fits ? ResponseEnd::whole : ResponseEnd::out_of_step;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  use_short_limits();
  FuzzedDataProvider in(data, size);
  std::vector<Pop3Request> requests;
  const int n = in.ConsumeIntegralInRange<int>(1, 6);
  for (int i = 0; i < n; ++i) {
    auto kind = static_cast<Pop3Request::Kind>(in.ConsumeIntegralInRange<int>(0, 3));
    requests.push_back({kind, in.ConsumeIntegralInRange<int>(1, 12)});
  }
  const std::int64_t max_bytes = in.ConsumeBool() ? -1 : in.ConsumeIntegralInRange<std::int64_t>(0, 300);
  const std::string stream = in.ConsumeRemainingBytesAsString();

  int fds[2];
  preloaded_socket_pair(stream, fds);
  Connection connection{UniqueFd(fds[0])};
  Pop3ResponseReader reader(connection);
  Model model{stream};
  bool in_step = true;
  for (const Pop3Request& r : requests) {
    FUZZ_CHECK(!request_line(r).empty() && request_line(r).find_first_of("\r\n") == std::string::npos,
               "a request is one line");
    std::string line, want_line;
    const ResponseEnd got = reader.status(r, line, 1000);
    const ResponseEnd want = model.status(r, want_line);
    FUZZ_CHECK(got == want, "the status line is judged as the rules say");
    if (got == ResponseEnd::whole) FUZZ_CHECK(line == want_line, "the status line as read");
    if (got != ResponseEnd::whole && got != ResponseEnd::negative) {
      in_step = false;
      break;
    }
    if (got == ResponseEnd::negative || r.kind == Pop3Request::Kind::size || r.kind == Pop3Request::Kind::dele)
      continue;
    std::string text, want_text;
    const ResponseEnd end = reader.text(r, line, max_bytes, 1000, -1, [&](std::string_view t) { text.append(t); });
    const ResponseEnd want_end = model.text(r, line, max_bytes, want_text);
    FUZZ_CHECK(end == want_end, "a message's end is judged as the rules say");
    if (end == ResponseEnd::whole) {
      FUZZ_CHECK(text == want_text, "the text is the response's own, unstuffed");
    } else {
      FUZZ_CHECK(want_text.rfind(text, 0) == 0 || end == ResponseEnd::too_large || end == ResponseEnd::closed,
                 "no text beyond the response's");
      in_step = false;
      break;
    }
  }
  if (in_step) {
    // Whatever is left came unasked.
    FUZZ_CHECK(reader.bytes_waiting() == (model.pos < stream.size()), "bytes left when none is due are seen");
  }
  ::close(fds[1]);
  return 0;
}
