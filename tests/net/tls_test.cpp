// TLS on a connection against a peer with certificates made for the test:
// what is trusted, what is refused and why.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"
#include "harness/peer.h"
#include "harness/test_ca.h"
#include "net/connect.h"
#include "net/tls.h"

namespace brimlet {
namespace {

using test::TestCa;
using test::Peer;

struct Outcome {
  TlsFailure failure = TlsFailure::setup;
  std::string reason;
  std::vector<std::string> received;
};

// One connection to a peer with the certificate `cert` (its name in the
// peer's script), checked for `host`. The peer expects the handshake to be
// taken, or refused; on success the client sends a line, so the peer shows
// what reached it.
Outcome try_tls(const std::string& cert, const std::string& host, const TlsSettings& settings, bool taken) {
  Peer peer(taken ? "T: accept " + cert + "\nR: hello\nC: QUIT\n" : "T: refused " + cert + "\n");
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
  test::expect_played(peer);
  o.received = peer.raw();
  return o;
}

TEST(Tls, TrustedCertificateForTheNameOrAddress) {
  const TestCa& ca = TestCa::get();
  TlsSettings settings{ca.ca_file(), true};
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    Outcome o = try_tls("server", host, settings, true);
    EXPECT_EQ(o.failure, TlsFailure::none) << host << ": " << o.reason;
    EXPECT_EQ(o.received, std::vector<std::string>{"QUIT\r\n"});
  }
}

TEST(Tls, CertificatesThatAreRefused) {
  const TestCa& ca = TestCa::get();
  TlsSettings settings{ca.ca_file(), true};
  struct Case {
    const char* name;
    std::string cert;
    std::string host;
    const char* reason;
  };
  const Case cases[] = {
      {"unknown CA", "unknown-ca", "localhost", "issuer"},
      // Trusted, only for another host: the names it is for.
      {"another name", "other-name", "localhost", "certificate is for another name (other.example)"},
      {"another address", "other-name", "127.0.0.1", "certificate is for another name (other.example)"},
      {"every name it holds", "server", "www.example.invalid",
       "certificate is for another name (localhost, 127.0.0.1, ::1)"},
      {"expired", "expired", "localhost", "expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer's script holds that no handshake completes.
    Outcome o = try_tls(c.cert, c.host, settings, false);
    EXPECT_EQ(o.failure, TlsFailure::certificate);
    EXPECT_NE(o.reason.find(c.reason), std::string::npos) << o.reason;
    EXPECT_TRUE(o.received.empty()) << "nothing goes out after a refused certificate";
  }
  // The system's trust store does not know the test CA either.
  Outcome o = try_tls("server", "localhost", TlsSettings{}, false);
  EXPECT_EQ(o.failure, TlsFailure::certificate) << o.reason;
}

TEST(Tls, VerificationOffAcceptsAnyCertificate) {
  Outcome o = try_tls("unknown-ca", "other.example", TlsSettings{"", false}, true);
  EXPECT_EQ(o.failure, TlsFailure::none) << o.reason;
  EXPECT_EQ(o.received, std::vector<std::string>{"QUIT\r\n"});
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
  // Past TLS, bytes that start like an application-data record, then are
  // no record at all.
  Peer peer("T: accept\nR: hello\nB! " + test::escaped(std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x')) +
            "\nH:\n");
  TlsClient tls(TlsSettings{ca.ca_file(), true});
  Connection c;
  ASSERT_EQ(connect_once("127.0.0.1", peer.port(), 5000, c), ConnectStatus::connected);
  ASSERT_EQ(tls.start(c, "localhost", 5000), TlsFailure::none);
  std::string line;
  ASSERT_EQ(c.read_line(line, 5000), LineResult::line);
  EXPECT_EQ(line, "hello");
  EXPECT_EQ(c.read_line(line, 5000), LineResult::closed);
  EXPECT_TRUE(c.tls_failed()) << c.failure();
  c.close();
  test::expect_played(peer);
}

// The end of the peer's data is closed either way; only close_notify
// proves it, and a cut is no failure of the layer (a length or a final
// reply above decides).
TEST(Tls, EndWithoutCloseNotifyIsToldApart) {
  ::signal(SIGPIPE, SIG_IGN);  // our close_notify may meet a closed socket, as in the program
  const TestCa& ca = TestCa::get();
  for (bool close_notify : {true, false}) {
    SCOPED_TRACE(close_notify ? "close_notify" : "cut");
    Peer peer(std::string("T: accept\nQ: GET / HTTP/1.0\nB: the data\n") + (close_notify ? "X: close\n" : "X: cut\n"),
              5000);
    TlsClient tls(TlsSettings{ca.ca_file(), true});
    Connection c;
    ASSERT_EQ(connect_once("127.0.0.1", peer.port(), 5000, c), ConnectStatus::connected);
    ASSERT_EQ(tls.start(c, "localhost", 5000), TlsFailure::none);
    ASSERT_EQ(c.write_all("GET / HTTP/1.0\r\n\r\n", 5000), NetStatus::ok);
    std::string got;
    char buf[64];
    std::size_t n = 0;
    NetStatus s;
    while ((s = c.read_some(buf, sizeof buf, 5000, n)) == NetStatus::ok) got.append(buf, n);
    EXPECT_EQ(s, NetStatus::closed);
    EXPECT_EQ(got, "the data");
    EXPECT_EQ(c.end_unproven(), !close_notify);
    EXPECT_FALSE(c.tls_failed());
    // Nothing is left to close after a cut; the close after close_notify
    // goes out as always.
    EXPECT_EQ(c.shutdown_stream(2000), NetStatus::ok);
    c.close();
    test::expect_played(peer);
  }
}

// Records that are in together come out of one read; what ends them (the
// close, a cut, a broken record) comes on the next, judged as if alone.
TEST(Tls, RecordsInTogetherAreReadTogetherAndTheirEndAfterThem) {
  ::signal(SIGPIPE, SIG_IGN);
  const TestCa& ca = TestCa::get();
  const std::string broken = test::escaped(std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x'));
  struct Case {
    const char* name;
    std::string end;
    NetStatus last;
    bool unproven;
    bool failed;
  };
  for (const Case& e : {Case{"close_notify", "X: close\n", NetStatus::closed, false, false},
                        Case{"cut", "X: cut\n", NetStatus::closed, true, false},
                        Case{"broken", "B! " + broken + "\nH:\n", NetStatus::failed, false, true}}) {
    SCOPED_TRACE(e.name);
    Peer peer("T: accept\nQ: GET / HTTP/1.0\nB: one\nB: two\nB: three\n" + e.end, 5000);
    TlsClient tls(TlsSettings{ca.ca_file(), true});
    Connection c;
    ASSERT_EQ(connect_once("127.0.0.1", peer.port(), 5000, c), ConnectStatus::connected);
    ASSERT_EQ(tls.start(c, "localhost", 5000), TlsFailure::none);
    ASSERT_EQ(c.write_all("GET / HTTP/1.0\r\n\r\n", 5000), NetStatus::ok);
    // Every record and the end are in before the first read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char buf[4096];
    std::size_t n = 0;
    ASSERT_EQ(c.read_some(buf, sizeof buf, 5000, n), NetStatus::ok);
    EXPECT_EQ(std::string(buf, n), "onetwothree");
    EXPECT_EQ(c.read_some(buf, sizeof buf, 5000, n), e.last);
    EXPECT_EQ(c.end_unproven(), e.unproven);
    EXPECT_EQ(c.tls_failed(), e.failed) << c.failure();
    c.shutdown_stream(2000);
    c.close();
    test::expect_played(peer);
  }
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
