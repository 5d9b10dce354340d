// TLS on a connection against a peer with certificates made for the test:
// what is trusted, what is refused and why.
#include <gtest/gtest.h>

#include <string>

#include "harness/harness.h"
#include "harness/test_ca.h"
#include "net/connect.h"
#include "net/tls.h"

namespace brimlet {
namespace {

using test::CertFiles;
using test::TestCa;
using test::TlsPeer;

struct Outcome {
  TlsFailure failure = TlsFailure::setup;
  std::string reason;
  int handshakes = 0;
  std::string received;
};

// One connection to a peer with `cert`, checked for `host`; on success the
// client sends a line, so the peer shows what reached it.
Outcome try_tls(const CertFiles& cert, const std::string& host, const TlsSettings& settings) {
  TlsPeer peer(cert, "hello\r\n");
  TlsClient tls(settings);
  Outcome o;
  if (!tls.ok()) {
    o.reason = tls.failure_text();
    return o;
  }
  Connection c;
  EXPECT_EQ(connect_once("127.0.0.1", peer.port(), 5000, c), ConnectStatus::connected);
  o.failure = tls.start(c, host, 5000);
  o.reason = tls.failure_text();
  if (o.failure == TlsFailure::none) {
    std::string line;
    EXPECT_EQ(c.read_line(line, 5000), LineResult::line);
    EXPECT_EQ(line, "hello");
    EXPECT_EQ(c.send_command("QUIT", 5000), NetStatus::ok);
    c.shutdown_stream(2000);
  }
  c.close();
  peer.finish();
  o.handshakes = peer.handshakes();
  o.received = peer.received();
  return o;
}

TEST(Tls, TrustedCertificateForTheNameOrAddress) {
  const TestCa& ca = TestCa::get();
  TlsSettings settings{ca.ca_file(), true};
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    Outcome o = try_tls(ca.server(), host, settings);
    EXPECT_EQ(o.failure, TlsFailure::none) << host << ": " << o.reason;
    EXPECT_EQ(o.received, "QUIT\r\n");
  }
}

TEST(Tls, CertificatesThatAreRefused) {
  const TestCa& ca = TestCa::get();
  TlsSettings settings{ca.ca_file(), true};
  struct Case {
    const char* name;
    CertFiles cert;
    std::string host;
    const char* reason;
  };
  const Case cases[] = {
      {"unknown CA", ca.unknown_ca(), "localhost", "issuer"},
      // Trusted, only for another host: the names it is for.
      {"another name", ca.other_name(), "localhost", "certificate is for another name (other.example)"},
      {"another address", ca.other_name(), "127.0.0.1", "certificate is for another name (other.example)"},
      {"every name it holds", ca.server(), "www.example.invalid",
       "certificate is for another name (localhost, 127.0.0.1, ::1)"},
      {"expired", ca.expired(), "localhost", "expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = try_tls(c.cert, c.host, settings);
    EXPECT_EQ(o.failure, TlsFailure::certificate);
    EXPECT_NE(o.reason.find(c.reason), std::string::npos) << o.reason;
    EXPECT_EQ(o.handshakes, 0);
    EXPECT_TRUE(o.received.empty()) << "nothing goes out after a refused certificate";
  }
  // The system's trust store does not know the test CA either.
  Outcome o = try_tls(ca.server(), "localhost", TlsSettings{});
  EXPECT_EQ(o.failure, TlsFailure::certificate) << o.reason;
}

TEST(Tls, VerificationOffAcceptsAnyCertificate) {
  Outcome o = try_tls(TestCa::get().unknown_ca(), "other.example", TlsSettings{"", false});
  EXPECT_EQ(o.failure, TlsFailure::none) << o.reason;
  EXPECT_EQ(o.received, "QUIT\r\n");
}

TEST(Tls, UnusableCaFiles) {
  const TestCa& ca = TestCa::get();
  for (const std::string& file : {ca.malformed_file(), std::string("/nonexistent/ca.pem")}) {
    TlsClient tls(TlsSettings{file, true});
    EXPECT_FALSE(tls.ok()) << file;
    EXPECT_FALSE(tls.failure_text().empty());
  }
}

TEST(Tls, ABrokenRecordIsATlsFailure) {
  const TestCa& ca = TestCa::get();
  TlsPeer peer(ca.server(), "hello\r\n");
  // Starts like an application-data record, then is no record at all.
  peer.corrupt_after_greeting(std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x'));
  TlsClient tls(TlsSettings{ca.ca_file(), true});
  Connection c;
  ASSERT_EQ(connect_once("127.0.0.1", peer.port(), 5000, c), ConnectStatus::connected);
  ASSERT_EQ(tls.start(c, "localhost", 5000), TlsFailure::none);
  std::string line;
  ASSERT_EQ(c.read_line(line, 5000), LineResult::line);
  EXPECT_EQ(line, "hello");
  EXPECT_EQ(c.read_line(line, 5000), LineResult::closed);
  EXPECT_TRUE(c.tls_failed()) << c.failure();
}

TEST(Tls, BytesBeforeTheHandshakeAreRefused) {
  // Plain bytes already buffered could only be someone else's injection.
  test::Listener l;
  Connection c;
  ASSERT_EQ(connect_once("127.0.0.1", l.port(), 5000, c), ConnectStatus::connected);
  test::Conn server(l.accept_one(2000));
  server.send("220 Ready to start TLS\r\n250 injected\r\n");
  std::string line;
  ASSERT_EQ(c.read_line(line, 2000), LineResult::line);
  TlsClient tls(TlsSettings{TestCa::get().ca_file(), true});
  while (c.buffered() == 0) ASSERT_EQ(c.fill(2000), NetStatus::ok);
  EXPECT_EQ(tls.start(c, "localhost", 2000), TlsFailure::handshake);
}

}  // namespace
}  // namespace brimlet
