#pragma once
// A small scripted peer for the fault matrix: it plays the same script on
// every connection it accepts (clients that retry meet the same fault
// again), speaking any of the line protocols. Replies go out in small
// pieces (bulk data whole). Every wait is bounded.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"

namespace brimlet::test {

enum class PeerOp {
  send,          // send `text` on the control connection
  expect,        // read one line; it must begin with `text`
  read_request,  // read lines up to an empty one (an HTTP request)
  read_message,  // read lines up to a "." line (SMTP DATA text)
  data_connect,  // FTP: connect to the address of the last PORT line
  data_send,     // send `text` on the data connection
  data_recv,     // read the data connection to its end
  data_close,    // close the data connection
  hold,          // keep quiet until the client closes (or `ms` passes)
  close,         // close the control connection and end the script
};

struct PeerStep {
  PeerOp op;
  std::string text;
  int ms = 0;
};

class FaultPeer {
 public:
  explicit FaultPeer(std::vector<PeerStep> script, int hold_limit_ms = 20000);
  ~FaultPeer();
  FaultPeer(const FaultPeer&) = delete;
  FaultPeer& operator=(const FaultPeer&) = delete;

  [[nodiscard]] int port() const { return listener_.port(); }
  // Stops accepting and waits for the thread; the results below are then
  // complete.
  void finish();
  [[nodiscard]] std::vector<std::string> lines();     // every line received
  [[nodiscard]] std::vector<std::string> mismatches();  // expect steps not met
  [[nodiscard]] std::string data();                   // bytes of data_recv
  [[nodiscard]] int connections();

 private:
  void run();
  void play(Conn& control);
  void hold_until_closed(Conn& control, int limit_ms);

  std::vector<PeerStep> script_;
  int hold_limit_ms_;
  Listener listener_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> mismatches_;
  std::string data_;
  int connections_ = 0;
  std::thread thread_;
};

}  // namespace brimlet::test
