#pragma once
// A scripted HTTP server for the client's tests: one scripted reply per
// connection, in order. It records every request it read, can send its
// reply in small random pieces, stall in the middle, or close early. A
// proxy is the same server: it answers the absolute request target itself.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"
#include "platform/unique_fd.h"

namespace brimlet::test {

struct HttpReply {
  std::string data;          // bytes sent, headers and body
  bool pieces = false;       // in small random pieces
  std::size_t stall_at = std::string::npos;  // stop sending after this many bytes...
  int stall_ms = 0;          // ...for this long (cut short when the server stops)
  bool close_after_stall = false;  // and then close instead of going on
  std::size_t chunk = 0;     // after the stall, pieces of exactly this size...
  int chunk_pause_ms = 0;    // ...this far apart
};

// "HTTP/1.0 <status>" with the headers given and a Content-Length.
std::string http_reply(const std::string& status, const std::string& body,
                       const std::string& extra_headers = "", bool with_length = true);

class HttpPeer {
 public:
  explicit HttpPeer(std::vector<HttpReply> replies, bool ipv6 = false);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  [[nodiscard]] int port() const { return listener_.port(); }
  [[nodiscard]] std::string address() const {
    return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port());
  }
  // The requests read so far, each the raw header block (CR LF kept).
  std::vector<std::string> requests();
  // Waits (bounded) for the script to be played to its end.
  void wait_done(int limit_ms = 10000);

 private:
  void run();
  bool pause(int ms, int conn = -1);

  bool ipv6_;
  Listener listener_;
  std::vector<HttpReply> replies_;
  UniqueFd stop_;  // eventfd, set by the destructor
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The request line ("GET / HTTP/1.0") of a raw request.
std::string request_line(const std::string& request);
// The value of a header ("" when absent), or whether it is present.
bool has_header(const std::string& request, const std::string& name);

}  // namespace brimlet::test
