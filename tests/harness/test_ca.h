#pragma once
// Certificates made at test time with OpenSSL: a test CA and server
// certificates signed by it (good, for another name, expired), one signed
// by a CA nobody trusts, and a small TLS peer that speaks TLS from the
// first byte with one of them.

#include <atomic>
#include <string>
#include <thread>

#include "harness/harness.h"

namespace brimlet::test {

struct CertFiles {
  std::string cert;  // PEM
  std::string key;   // PEM
};

class TestCa {
 public:
  // Made once per test program in a private directory.
  static const TestCa& get();

  [[nodiscard]] const std::string& ca_file() const { return ca_; }  // the CA to trust
  // localhost, 127.0.0.1 and ::1, valid now.
  [[nodiscard]] const CertFiles& server() const { return server_; }
  // The same names, but expired yesterday.
  [[nodiscard]] const CertFiles& expired() const { return expired_; }
  // Valid, but only for other.example.
  [[nodiscard]] const CertFiles& other_name() const { return other_; }
  // localhost and 127.0.0.1, signed by a CA that is not ca_file().
  [[nodiscard]] const CertFiles& unknown_ca() const { return rogue_; }
  // A file that holds no certificate.
  [[nodiscard]] const std::string& malformed_file() const { return malformed_; }

 private:
  TestCa();
  ScratchDir dir_;
  std::string ca_;
  CertFiles server_, expired_, other_, rogue_;
  std::string malformed_;
};

// Accepts connections on 127.0.0.1 (or ::1) and speaks TLS from the first byte with
// `cert`; after the handshake it sends `greeting`, then records what the
// client sends (until it closes or `limit_ms` passes), answering each line
// with `reply` when one is given.
class TlsPeer {
 public:
  TlsPeer(const CertFiles& cert, std::string greeting = "", std::string reply = "", int limit_ms = 5000,
          bool ipv6 = false);
  // After the greeting, these bytes go out on the socket itself, past TLS
  // (a record the client must refuse).
  void corrupt_after_greeting(std::string raw) { raw_ = std::move(raw); }
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  [[nodiscard]] int port() const { return listener_.port(); }
  void finish();
  [[nodiscard]] int handshakes() const { return handshakes_; }     // completed
  [[nodiscard]] const std::string& received() const { return received_; }

 private:
  void run();

  CertFiles cert_;
  std::string greeting_;
  std::string reply_;
  std::string raw_;
  int limit_ms_;
  Listener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  int handshakes_ = 0;
  std::string received_;
};

}  // namespace brimlet::test
