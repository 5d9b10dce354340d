#pragma once
// Certificates made at test time with OpenSSL: a test CA and server
// certificates signed by it (good, for another name, expired), and one
// signed by a CA nobody trusts. The scripted peer serves them.

#include <string>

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
  // A client's certificate signed by the test CA (its key readable by
  // its owner only), and the same key again encrypted with kKeyPassphrase.
  [[nodiscard]] const CertFiles& client() const { return client_; }
  [[nodiscard]] const std::string& client_encrypted_key() const { return client_encrypted_key_; }
  static constexpr const char* kKeyPassphrase = "key pass";
  // Valid for the ASCII form of an international name, bücher.example.
  [[nodiscard]] const CertFiles& international() const { return idn_; }
  // A file that holds no certificate.
  [[nodiscard]] const std::string& malformed_file() const { return malformed_; }

 private:
  TestCa();
  ScratchDir dir_;
  std::string ca_;
  CertFiles server_, expired_, other_, rogue_, client_, idn_;
  std::string client_encrypted_key_;
  std::string malformed_;
};

}  // namespace brimlet::test
