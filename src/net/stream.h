#pragma once
// The byte stream under a connection: plain TCP, or a TLS layer that takes
// its place in the middle of a connection. Every call is one non-blocking
// attempt; the connection does the waiting.

#include <cstddef>
#include <string>

namespace brimlet {

enum class IoStatus { ok, want_read, want_write, closed, failed };

struct IoResult {
  IoStatus status = IoStatus::failed;
  std::size_t bytes = 0;
};

class Stream {
 public:
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  virtual ~Stream() = default;

  virtual IoResult read(char* data, std::size_t size) = 0;
  virtual IoResult write(const char* data, std::size_t size) = 0;
  // One step of an orderly close of this layer (a TLS close_notify); ok
  // when done. A plain stream has nothing to close.
  virtual IoResult shutdown() { return {IoStatus::ok, 0}; }
  // True when bytes may go to the socket directly (splice).
  [[nodiscard]] virtual bool is_plain() const { return false; }
  // Why the last call failed, for messages.
  [[nodiscard]] virtual std::string failure() const = 0;
  // True when a call failed inside the layer (a TLS record that is no
  // record, a bad MAC), not in the socket below it.
  [[nodiscard]] virtual bool layer_failed() const { return false; }
  // True when a read gave closed without the layer's own close (a TLS
  // connection that ended without close_notify): only a length or a final
  // reply can then tell whether the data ended where the peer meant.
  [[nodiscard]] virtual bool end_unproven() const { return false; }
};

// TCP without a layer: recv and send on the socket, never SIGPIPE.
class PlainStream final : public Stream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}
  IoResult read(char* data, std::size_t size) override;
  IoResult write(const char* data, std::size_t size) override;
  [[nodiscard]] bool is_plain() const override { return true; }
  [[nodiscard]] std::string failure() const override;

 private:
  int fd_;
  int error_ = 0;
};

}  // namespace brimlet
