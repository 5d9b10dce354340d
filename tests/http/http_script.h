#pragma once
// HTTP exchanges written as the scripted peer's steps: one connection a
// request and its response, then the close.
#include <string>
#include <vector>

#include "harness/peer.h"

namespace brimlet::test {

// "HTTP/1.0 <status>" with the headers given and a Content-Length.
inline std::string http_reply(const std::string& status, const std::string& body,
                              const std::string& extra_headers = "", bool with_length = true) {
  std::string r = "HTTP/1.0 " + status + "\r\n" + extra_headers;
  if (with_length) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// One connection: a request whose first line is `request` ("" any), then
// `reply`, then the close.
inline std::string http_exchange(const std::string& reply, const std::string& request = "", bool pieces = false) {
  return "Q: " + request + "\n" + send_step(reply, pieces) + "X: close\n";
}

// One connection after another, each answered with its reply.
inline std::string http_exchanges(const std::vector<std::string>& replies) {
  std::string script;
  for (const std::string& reply : replies) script += (script.empty() ? "" : "A: accept\n") + http_exchange(reply);
  return script;
}

// A reply that stops after `at` bytes for `ms` (cut short when the client
// gives up), then goes on or, with `close`, ends there.
inline std::string stalled_exchange(const std::string& reply, std::size_t at, int ms, bool close = false) {
  std::string script = "Q:\n" + send_step(reply.substr(0, at)) + "W: " + std::to_string(ms) + "\n";
  if (!close && at < reply.size()) script += send_step(reply.substr(at));
  return script + "X: close\n";
}

// `bytes` in pieces of `size`, each after a pause of `ms`.
inline std::string paced(const std::string& bytes, std::size_t size, int ms) {
  std::string script;
  for (std::size_t off = 0; off < bytes.size(); off += size)
    script += "W: " + std::to_string(ms) + "\n" + send_step(bytes.substr(off, size));
  return script;
}

// The request line ("GET / HTTP/1.0") of a raw request.
inline std::string request_line(const std::string& request) { return request.substr(0, request.find("\r\n")); }

// Whether a header is present.
inline bool has_header(const std::string& request, const std::string& name) {
  return request.find("\r\n" + name + ":") != std::string::npos;
}

}  // namespace brimlet::test
