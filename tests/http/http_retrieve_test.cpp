// The HTTP client against scripted servers and proxies on loopback, with
// the waits scaled down: requests as sent, files as stored, results.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "core/control_file.h"
#include "harness/drivers.h"
#include "harness/harness.h"
#include "harness/test_ca.h"
#include "http/http_script.h"
#include "http/http_retrieve.h"
#include "net/limits.h"

namespace brimlet {
namespace {

using test::expect_played;
using test::http_exchange;
using test::http_exchanges;
using test::http_reply;
using test::Peer;
using test::request_line;
using test::send_step;
using test::stalled_exchange;

struct ScaledTime {
  explicit ScaledTime(double s) { set_time_scale(s); }
  ~ScaledTime() { set_time_scale(1.0); }
};

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

int closed_port() { return test::refused_port(); }

class HttpRetrieve : public ::testing::Test {
 protected:
  void SetUp() override {
    rec.operation = Operation::http_retrieve;
    rec.proxy_port = 80;
    rec.message_file.set(dir.file("msgs.txt"));
    rec.local_dir.set(dir.path());
    rec.local_file.set("out");
  }
  int get(const std::string& url) {
    rec.host_file.set(url);
    return http_get_url(rec);
  }
  std::string messages() const { return dir.exists("msgs.txt") ? dir.read("msgs.txt") : ""; }

  ScaledTime scale{0.02};  // a 60 s step limit becomes 1.2 s
  test::ScratchDir dir;
  CommandRecord rec{};
};

TEST_F(HttpRetrieve, RequestPathAndDerivedNames) {
  struct Case {
    std::string path, line, file;
  } cases[] = {
      {"", "GET / HTTP/1.0", ""},  // named after the host
      {"/dir/", "GET /dir/ HTTP/1.0", "index.htm"},
      {"/a/b.txt", "GET /a/b.txt HTTP/1.0", "b.txt"},
      {"/a/..", "GET /a/.. HTTP/1.0", "index.htm"},
      {"/a\\b", "GET /a\\b HTTP/1.0", "index.htm"},  // never a path of its own
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Peer peer(http_exchange(http_reply("200 OK", "body of " + c.path), c.line));
    rec.local_file.set("*");
    ASSERT_EQ(get("http://" + peer.address() + c.path), 0) << messages();
    expect_played(peer);
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(request_line(requests[0]), c.line);
    // The port written in the URL was used and is kept in Host.
    EXPECT_NE(requests[0].find("\r\nHost: " + peer.address() + "\r\n"), std::string::npos);
    EXPECT_EQ(dir.read(c.file.empty() ? peer.address() : c.file), "body of " + c.path);
  }
}

TEST_F(HttpRetrieve, ProxyRequestTargets) {
  Peer proxy(http_exchanges({http_reply("200 OK", "one"), "HTTP/1.0 403 Forbidden\r\nX-Proxy: no\r\n\r\n"}));
  rec.proxy_host.set(proxy.address());  // port written in the proxy host
  ASSERT_EQ(get("www.example.invalid/x"), 0);
  // An https:// URL asks the proxy for a tunnel; a refusal ends it like an
  // error status, and nothing else is sent.
  rec.proxy_host.set("127.0.0.1");  // else the proxy port
  rec.proxy_port = proxy.port();
  rec.local_file.set("out2");
  EXPECT_EQ(get("https://www.example.invalid/y"), 403);
  expect_played(proxy);
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(request_line(requests[0]), "GET http://www.example.invalid/x HTTP/1.0");
  EXPECT_NE(requests[0].find("\r\nHost: www.example.invalid\r\n"), std::string::npos);
  EXPECT_EQ(requests[1], "CONNECT www.example.invalid:443 HTTP/1.0\r\nHost: www.example.invalid:443\r\n\r\n");
  EXPECT_EQ(dir.read("out"), "one");
  EXPECT_FALSE(dir.exists("out2"));
  // The message says it was the proxy that refused, and what it said.
  EXPECT_NE(messages().find("The proxy refused the connection to www.example.invalid:443 (403 Forbidden)."),
            std::string::npos)
      << messages();
  EXPECT_EQ(messages().find("HTTP error"), std::string::npos) << messages();
}

TEST_F(HttpRetrieve, ProxyIgnoreFileSendsHostDirect) {
  Peer server(http_exchange(http_reply("200 OK", "direct"), "GET /x HTTP/1.0"));
  dir.write("ignore.txt", "other.example\r\n  127.0.0.1  \n");
  rec.proxy_ignore_file.set(dir.file("ignore.txt"));
  rec.proxy_host.set("127.0.0.1:" + std::to_string(closed_port()));
  ASSERT_EQ(get("http://" + server.address() + "/x"), 0) << messages();
  expect_played(server);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(request_line(server.requests()[0]), "GET /x HTTP/1.0");
  EXPECT_EQ(dir.read("out"), "direct");
}

TEST_F(HttpRetrieve, RedirectsAreFollowedUpToTheLimit) {
  // Header names in any letter case; relative locations against the URL
  // just requested.
  Peer peer(http_exchange(http_reply("302 Found", "r1", "LOCATION: /r1\r\n")) + "A: accept\n" +
            http_exchange(http_reply("301 Moved", "r2", "location: r2\r\n")) + "A: accept\n" +
            http_exchange(http_reply("302 Found", "r3", "LoCaTiOn: /r3\r\n"), "", true) + "A: accept\n" +
            http_exchange(http_reply("200 OK", "final body")));
  ASSERT_EQ(get("http://" + peer.address() + "/dir/start"), 0) << messages();
  expect_played(peer);
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(request_line(requests[0]), "GET /dir/start HTTP/1.0");
  EXPECT_EQ(request_line(requests[1]), "GET /r1 HTTP/1.0");
  EXPECT_EQ(request_line(requests[2]), "GET /r2 HTTP/1.0");
  EXPECT_EQ(request_line(requests[3]), "GET /r3 HTTP/1.0");
  EXPECT_EQ(dir.read("out"), "final body");

  // Still redirecting after ten: a failure naming the last location, and
  // the old file stays.
  std::vector<std::string> chain;
  for (int i = 1; i <= 11; ++i) chain.push_back(http_reply("302 Found", "hop", "Location: /hop" + std::to_string(i) + "\r\n"));
  Peer loop(http_exchanges(chain));
  dir.write("out", "old content");
  EXPECT_EQ(get("http://" + loop.address() + "/hop0"), 113);
  expect_played(loop);
  EXPECT_EQ(loop.requests().size(), 11u);
  EXPECT_NE(messages().find("Too many redirects (http://" + loop.address() + "/hop11)."), std::string::npos);
  EXPECT_EQ(dir.read("out"), "old content");
}

TEST_F(HttpRetrieve, ErrorStatusKeepsTheFileAndIsNotRetried) {
  // A second connection (a retry) would be one beyond the script.
  Peer peer(http_exchange(http_reply("404 Not Found", "<html>gone</html>")));
  dir.write("out", "old content");
  EXPECT_EQ(get("http://" + peer.address() + "/missing"), 404);
  expect_played(peer);
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(dir.read("out"), "old content");
  EXPECT_NE(messages().find("HTTP error(404) returned while retrieving URL."), std::string::npos);
}

TEST_F(HttpRetrieve, AuthorizationOnlyToTheNamedOrigin) {
  Peer other(http_exchange(http_reply("200 OK", "elsewhere")));
  Peer named(http_exchanges({http_reply("302 Found", "", "Location: /same\r\n"),
                             http_reply("302 Found", "", "Location: http://" + other.address() + "/x\r\n")}));
  rec.userid.set("usr");
  rec.password.set("pass");
  ASSERT_EQ(get("http://" + named.address() + "/start"), 0) << messages();
  expect_played(named);
  expect_played(other);
  auto requests = named.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests)
    EXPECT_NE(r.find("\r\nAuthorization: Basic dXNyOnBhc3M=\r\n"), std::string::npos) << r;
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(test::has_header(other.requests()[0], "Authorization"));
  EXPECT_EQ(dir.read("out"), "elsewhere");
}

TEST_F(HttpRetrieve, ControlCharactersAreNeverRequested) {
  {
    Peer peer("N: 10000");
    EXPECT_EQ(get("http://" + peer.address() + "/a\r\nX-Injected: 1"), 112);
    expect_played(peer);
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_NE(messages().find("Invalid URL (http://" + peer.address() + "/a??X-Injected: 1)."),
              std::string::npos);
  }
  // Redirects that cannot be requested as they stand.
  for (std::string location : {std::string("/b\x01X-Injected: 1"), std::string("ftp://h/file"),
                               "/" + std::string(600, 'l')}) {
    Peer peer(http_exchange(http_reply("302 Found", "", "Location: " + location + "\r\n")));
    EXPECT_EQ(get("http://" + peer.address() + "/a"), 112) << location;
    expect_played(peer);
    EXPECT_EQ(peer.requests().size(), 1u);
    EXPECT_FALSE(dir.exists("out"));
  }
  {
    Peer peer(http_exchange(http_reply("200 OK", "blank"), "GET /a%20b HTTP/1.0"));
    EXPECT_EQ(get("http://" + peer.address() + "/a b"), 0);
    expect_played(peer);
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(request_line(peer.requests()[0]), "GET /a%20b HTTP/1.0");
  }
}

TEST_F(HttpRetrieve, BodiesArriveWholeInPieces) {
  const std::string big = random_bytes(1 << 20, 1);
  const std::string mid = random_bytes(100000, 2);
  Peer peer(http_exchange(http_reply("200 OK", big), "GET /big HTTP/1.0", true) + "A: accept\n" +
            http_exchange(http_reply("200 OK", mid, "", false), "GET /mid HTTP/1.0", true) + "A: accept\n" +
            http_exchange(http_reply("200 OK", "")));
  ASSERT_EQ(get("http://" + peer.address() + "/big"), 0) << messages();
  EXPECT_TRUE(dir.read("out") == big);
  // Without Content-Length the close ends the body.
  ASSERT_EQ(get("http://" + peer.address() + "/mid"), 0) << messages();
  EXPECT_TRUE(dir.read("out") == mid);
  dir.write("empty", "was here");
  rec.local_file.set("empty");
  ASSERT_EQ(get("http://" + peer.address() + "/empty"), 0) << messages();
  EXPECT_EQ(dir.read("empty"), "");
  expect_played(peer);
}

TEST_F(HttpRetrieve, EarlyCloseFailsAtOnceAndKeepsTheFile) {
  std::string cut = http_reply("200 OK", std::string(100, 'x'));
  // The length is known whatever the letter case of its header name.
  Peer peer(stalled_exchange(cut, cut.size() - 50, 0, true) + "A: accept\n" +
            http_exchanges({"HTTP/1.0 200 OK\r\nContent-Len", "HTTP/1.0 200 OK\r\nCONTENT-length: 10\r\n\r\nabc"}));
  dir.write("out", "old content");
  EXPECT_EQ(get("http://" + peer.address() + "/f"), 110);
  expect_played(peer);
  EXPECT_EQ(peer.requests().size(), 3u);
  EXPECT_EQ(dir.read("out"), "old content");
  EXPECT_NE(messages().find("before the whole response arrived"), std::string::npos);
}

TEST_F(HttpRetrieve, StalledResponseTimesOutThenRetrySucceeds) {
  std::string reply = http_reply("200 OK", "complete body");
  Peer peer(stalled_exchange(reply, reply.size() - 4, 3000) + "A: accept\n" +  // stalls in the body
            stalled_exchange(reply, 10, 3000) + "A: accept\n" +                 // stalls in the headers
            http_exchange(reply));
  EXPECT_EQ(get("http://" + peer.address() + "/slow"), 0) << messages();
  expect_played(peer);
  EXPECT_EQ(peer.requests().size(), 3u);
  EXPECT_EQ(dir.read("out"), "complete body");
  std::string m = messages();
  std::size_t first = m.find("Host is not responding.");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(m.find("Host is not responding.", first + 1), std::string::npos);
}

TEST_F(HttpRetrieve, HeadersStoreEveryFinalResponse) {
  Peer peer(http_exchange("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n",
                          "HEAD /h HTTP/1.0") +
            "A: accept\n" + http_exchange("HTTP/1.1 404 Not Found\nServer: scripted\r\n\r\n", "HEAD /h HTTP/1.0"));
  rec.operation = Operation::http_headers;
  std::string url = "http://" + peer.address() + "/h";
  ASSERT_EQ(get(url), 0);
  EXPECT_EQ(request_line(peer.requests()[0]), "HEAD /h HTTP/1.0");
  EXPECT_EQ(dir.read("out"), "URL-Address: " + url +
                                 "\r\nHTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n"
                                 "Content-Length: 5\r\n\r\n");
  EXPECT_EQ(get(url), 404);
  EXPECT_EQ(dir.read("out"), "URL-Address: " + url + "\r\nHTTP/1.1 404 Not Found\r\nServer: scripted\r\n\r\n");
  expect_played(peer);
}

TEST_F(HttpRetrieve, LocalFileFailuresAre111WithoutRepeats) {
  std::string reply = http_reply("200 OK", std::string(70000, 'z'));
  {
    // A file that fills up fails the same way every time: one request.
    Peer peer(http_exchange(reply));
    rec.local_dir.clear();
    rec.local_file.set("/dev/full");
    EXPECT_EQ(get("http://" + peer.address() + "/f"), 111);
    peer.finish();
    EXPECT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.connections(), 1);
  }
  {
    // One that cannot be created is found out before any request.
    Peer peer("N: 10000");
    rec.local_dir.set(dir.file("no/such/dir"));
    rec.local_file.set("out");
    EXPECT_EQ(get("http://" + peer.address() + "/f"), 111);
    expect_played(peer);
    EXPECT_EQ(peer.requests().size(), 0u);
  }
  EXPECT_NE(messages().find("Error writing local file (/dev/full)"), std::string::npos);
  const std::string m = messages();
  const std::string opening = "Error opening local file (" + dir.file("no/such/dir") + "/out)";
  EXPECT_NE(m.find(opening), std::string::npos) << m;
  EXPECT_EQ(m.find(opening), m.rfind(opening)) << "one message, not one per attempt";
}

TEST_F(HttpRetrieve, NoConnectionIs50) {
  EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(closed_port()) + "/x"), 50);
  EXPECT_NE(messages().find("A connection to the HTTP server could not be established."),
            std::string::npos);
}

TEST_F(HttpRetrieve, ControlFileRecords) {
  // More than one record: HTTP/1.1, each HTTP/1.0 response closing its connection.
  Peer peer(http_exchange(http_reply("200 OK", "first"), "GET /1 HTTP/1.1") + "A: accept\n" +
            http_exchange(http_reply("200 OK", "second"), "GET /2 HTTP/1.1"));
  dir.write("urls.ctl", "/* urls\r\n"
                        "file: one.txt http://" + peer.address() + "/1\r\n"
                        "file: \"two words.txt\" \"http://" + peer.address() + "/2\" pause(5)\n"
                        "file: empty.txt \n");
  rec.control_file.set(dir.file("urls.ctl"));
  ASSERT_EQ(control_file_prepass(rec), 0);
  EXPECT_EQ(run_driver(http_retrieve, rec), 50);  // the last record: an empty URL
  expect_played(peer);
  EXPECT_EQ(dir.read("one.txt"), "first");
  EXPECT_EQ(dir.read("two words.txt"), "second");
  EXPECT_EQ(peer.requests().size(), 2u);
  std::string m = messages();
  EXPECT_NE(m.find("Retrieving File [1 of 3]...http://" + peer.address() + "/1\n"), std::string::npos);
  EXPECT_NE(m.find("Retrieving File [3 of 3]...\n"), std::string::npos);
  EXPECT_NE(m.find("A connection to the HTTP server could not be established."), std::string::npos);

  rec.control_file.set(dir.file("missing.ctl"));
  EXPECT_EQ(run_driver(http_retrieve, rec), 20);
}

}  // namespace
}  // namespace brimlet

namespace brimlet {
namespace {

// Framing as the server gives it: chunked bodies decoded, interim responses
// skipped, nothing stored past the announced length, and responses that
// break the framing refused (110) with the old file kept and no retry.
TEST_F(HttpRetrieve, ResponseFraming) {
  struct Case {
    const char* name;
    std::string response;
    int code;
    std::string stored;  // the file afterwards ("old" when kept)
    const char* message;
  };
  const std::string big(220, 'z');
  const std::vector<Case> cases = {
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n5\r\nhello\r\n"
                  "6;name=value\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
       0, "hello world", ""},
      {"interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                  "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody",
       0, "body", ""},
      {"longer than its length", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n" + big, 0, big.substr(0, 10), ""},
      {"no status code", "HTTP/1.1 abc OK\r\n\r\nbody", 110, "old", "Malformed response from the server (HTTP/1.1 abc OK)."},
      {"negative length", "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nbody", 110, "old", "(Content-Length: -5)"},
      {"length no number", "HTTP/1.0 200 OK\r\nContent-Length: 12abc\r\n\r\nbody", 110, "old", "(Content-Length: 12abc)"},
      {"two lengths", "HTTP/1.0 200 OK\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nbody!", 110, "old",
       "(Content-Length: 5)"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 110, "old",
       "(zz)"},
      {"unknown coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 110, "old",
       "(Transfer-Encoding: gzip, chunked)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("out", "old");
    // Asked once: a second request would be a connection beyond the script.
    Peer peer(http_exchange(c.response));
    EXPECT_EQ(get("http://" + peer.address() + "/f"), c.code) << messages();
    expect_played(peer);
    EXPECT_EQ(dir.read("out"), c.stored);
    if (c.code != 0) {
      EXPECT_EQ(peer.requests().size(), 1u) << "a malformed answer is not asked for again";
      EXPECT_NE(messages().find(c.message), std::string::npos) << messages();
    }
  }
  // RETRIEVEHEADERS stores the final header block only.
  rec.operation = Operation::http_headers;
  Peer peer(http_exchange("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\nX-A: b\r\n\r\n"));
  std::string url = "http://" + peer.address() + "/h";
  ASSERT_EQ(get(url), 0);
  expect_played(peer);
  EXPECT_EQ(dir.read("out"), "URL-Address: " + url + "\r\nHTTP/1.1 204 No Content\r\nX-A: b\r\n\r\n");
}

// One reader of status lines serves responses and the proxy's answer to
// CONNECT alike; CONNECT takes only "HTTP/x.y" and the codes 100 to 599.
TEST(HttpStatusLine, OneRuleForResponsesAndTunnels) {
  struct Case {
    const char* line;
    int code;  // 0: no status line
    const char* reason;
    bool tunnel;  // CONNECT takes it too
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK", 200, "OK", true},
      {"http/1.0 404 Not Found ", 404, "Not Found", true},
      {"HTTP/1.1 407", 407, "", true},
      {"HTTP/1.1 600 Odd", 600, "Odd", false},
      {"HTTP/10.1 200 OK", 200, "OK", false},
      {"HTTP/1.1 099 Low", 0, "", false},
      {"HTTP/1.1 2000 OK", 0, "", false},
      {"HTTP/1.1 20x OK", 0, "", false},
      {"HTTP/1.1  200 OK", 0, "", false},
      {"HTTPS/1.1 200 OK", 0, "", false},
      {"", 0, "", false},
  };
  for (const Case& c : cases) {
    const std::optional<HttpStatusLine> parsed = parse_status_line(c.line);
    EXPECT_EQ(parsed ? parsed->code : 0, c.code) << c.line;
    if (parsed) {
      EXPECT_EQ(parsed->reason, c.reason) << c.line;
    }

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const std::string answer = std::string(c.line) + "\r\nVia: proxy\r\n\r\n";
    ASSERT_EQ(::send(fds[1], answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
    Connection connection{UniqueFd(fds[0])};
    int status = 0;
    std::string reason;
    const ConnectReply got = read_connect_reply(connection, 2000, status, &reason);
    ::close(fds[1]);
    if (!c.tunnel) {
      EXPECT_EQ(got, ConnectReply::malformed) << c.line;
      continue;
    }
    EXPECT_EQ(got, c.code < 300 ? ConnectReply::established : ConnectReply::refused) << c.line;
    EXPECT_EQ(status, c.code) << c.line;
    EXPECT_EQ(reason, c.reason) << c.line;
  }
}

// A control file of more than one record: HTTP/1.1 with keep-alive, and a
// connection carries the next request when the response ended as framed
// and the server keeps it open; else the next request has its own.
class HttpKeepAlive : public HttpRetrieve {
 protected:
  // Runs a control file of records "file: <name> http://peer<path>".
  int run_records(const Peer& peer, const std::vector<std::pair<std::string, std::string>>& records) {
    std::string text;
    for (const auto& [name, path] : records) text += "file: " + name + " http://" + peer.address() + path + "\n";
    dir.write("urls.ctl", text);
    rec.control_file.set(dir.file("urls.ctl"));
    rec.record_count = 0;
    EXPECT_EQ(control_file_prepass(rec), 0);
    return run_driver(http_retrieve, rec);
  }
};

TEST_F(HttpKeepAlive, ResponsesShareOneConnection) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n";
  Peer peer("Q: GET /1 HTTP/1.1\n" + send_step("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none") +
            "Q: GET /2 HTTP/1.1\n" + send_step(chunked, true) +
            // An error page is read past, not kept: the connection goes on.
            "Q: GET /3 HTTP/1.1\n" + send_step("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone") +
            "Q: GET /4 HTTP/1.1\n" + send_step("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfour") +
            // A redirect's page too; its location is asked on the same connection.
            "Q: GET /5 HTTP/1.1\n" +
            send_step("HTTP/1.1 302 Found\r\nLocation: /6\r\nContent-Length: 5\r\n\r\nmoved") +
            "Q: GET /6 HTTP/1.1\n" + send_step("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfive"));
  EXPECT_EQ(
      run_records(peer, {{"1.txt", "/1"}, {"2.txt", "/2"}, {"3.txt", "/3"}, {"4.txt", "/4"}, {"5.txt", "/5"}}), 404)
      << messages();
  expect_played(peer);
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(dir.read("1.txt"), "one");
  EXPECT_EQ(dir.read("2.txt"), "two");
  EXPECT_FALSE(dir.exists("3.txt"));
  EXPECT_EQ(dir.read("4.txt"), "four");
  EXPECT_EQ(dir.read("5.txt"), "five");
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].rfind("GET /1 HTTP/1.1\r\nHost: " + peer.address() + "\r\nAccept: ", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("\r\nUser-Agent: Brimlet Version 1.0c\r\nConnection: keep-alive\r\n\r\n"),
            std::string::npos)
      << requests[0];
}

// Whether the first response leaves its connection for the second request.
TEST_F(HttpKeepAlive, WhatEndsAConnection) {
  struct Case {
    const char* name;
    std::string first;  // the response to /1
    bool kept;
    std::string stored;  // 1.txt afterwards ("" none)
    int code = 0;        // the run's
  };
  const std::string second = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond";
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst", true, "first"},
      {"1.0 asking to keep it", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 5\r\n\r\nfirst",
       true, "first"},
      {"not modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", true, "", 304},
      {"no framing", "HTTP/1.1 200 OK\r\n\r\nfirst", false, "first"},
      {"close asked", "HTTP/1.1 200 OK\r\nConnection: foo, close\r\nContent-Length: 5\r\n\r\nfirst", false,
       "first"},
      {"1.0", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nfirst", false, "first"},
      {"length and chunked", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "5\r\nfirst\r\n0\r\n\r\n",
       false, "first"},
      {"more than its length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirstHTTP/1.1 200 OK", false, "first"},
      {"error page too large to read past",
       "HTTP/1.1 500 Oops\r\nContent-Length: 2000000\r\n\r\n" + std::string(1000, 'e'), false, "", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dir.file("1.txt").c_str());
    // Unframed, the body ends where the server closes.
    const std::string end_first = std::string(c.name) == "no framing" ? "X: close\n" : "";
    Peer peer("Q: GET /1 HTTP/1.1\n" + send_step(c.first) + end_first + (c.kept ? "" : "A: accept\n") +
              "Q: GET /2 HTTP/1.1\n" + send_step(second));
    const int rc = run_records(peer, {{"1.txt", "/1"}, {"2.txt", "/2"}});
    EXPECT_EQ(rc, c.code) << messages();
    expect_played(peer);
    EXPECT_EQ(peer.connections(), c.kept ? 1 : 2);
    EXPECT_EQ(dir.exists("1.txt") ? dir.read("1.txt") : "", c.stored);
    EXPECT_EQ(dir.read("2.txt"), "second");
  }
}

// A kept connection the server closed: the request goes again, once, on a
// new connection, and the user sees only the answer. A response that had
// begun is a failed download (said, and tried again into a clean file).
TEST_F(HttpKeepAlive, ServerThatClosedAKeptConnection) {
  const std::string first = send_step("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
  const std::string second = "Q: GET /2 HTTP/1.1\n" + send_step("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
  struct Case {
    const char* name;
    std::string after_first;  // what the first connection does after /1's response
    bool said;                // the failure is told
  };
  const Case cases[] = {
      {"closed while idle", "X: close\n", false},
      {"closed on the request", "Q: GET /2 HTTP/1.1\nX: close\n", false},
      {"closed in the response",
       "Q: GET /2 HTTP/1.1\n" + send_step("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsec") + "X: close\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dir.file("msgs.txt").c_str());
    Peer peer("Q: GET /1 HTTP/1.1\n" + first + c.after_first + "A: accept\n" + second);
    EXPECT_EQ(run_records(peer, {{"1.txt", "/1"}, {"2.txt", "/2"}}), 0) << messages();
    expect_played(peer);
    EXPECT_EQ(peer.connections(), 2);
    EXPECT_EQ(dir.read("1.txt"), "first");
    EXPECT_EQ(dir.read("2.txt"), "second");
    EXPECT_EQ(messages().find("Host closed the connection before the whole response arrived.") != std::string::npos,
              c.said)
        << messages();
  }
  // Retried once only: a new connection that closes too is a download error.
  Peer peer("Q: GET /1 HTTP/1.1\n" + first + "Q: GET /2 HTTP/1.1\nX: close\nA: accept\nQ: GET /2 HTTP/1.1\nX: close\n"
            "A: accept\n" + second);
  EXPECT_EQ(run_records(peer, {{"1.txt", "/1"}, {"2.txt", "/2"}}), 0) << messages();
  expect_played(peer);
  EXPECT_EQ(peer.connections(), 3);
  EXPECT_NE(messages().find("Host closed the connection before the whole response arrived."), std::string::npos);
}

// Through a proxy: http:// URLs of any origin share the connection to the
// proxy; an https:// origin keeps its tunnel, TLS and all.
TEST_F(HttpKeepAlive, ProxyAndTunnelCarryTheNextRequest) {
  const std::string ok = send_step("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Peer proxy("Q: GET http://a.example.invalid/1 HTTP/1.1\n" + ok + "Q: GET http://b.example.invalid/2 HTTP/1.1\n" + ok);
  rec.proxy_host.set(proxy.address());
  dir.write("urls.ctl", "file: 1.txt http://a.example.invalid/1\nfile: 2.txt http://b.example.invalid/2\n");
  rec.control_file.set(dir.file("urls.ctl"));
  ASSERT_EQ(control_file_prepass(rec), 0);
  EXPECT_EQ(run_driver(http_retrieve, rec), 0) << messages();
  expect_played(proxy);
  EXPECT_EQ(proxy.connections(), 1);
  EXPECT_EQ(dir.read("2.txt"), "ok");

  Peer tunnel("Q: CONNECT localhost:443 HTTP/1.0\n" +
              send_step("HTTP/1.1 200 Connection established\r\n\r\n") + "T: accept\nQ: GET /1 HTTP/1.1\n" + ok +
              "Q: GET /2 HTTP/1.1\n" + ok);
  rec.proxy_host.set(tunnel.address());
  rec.ca_file.set(test::TestCa::get().ca_file());
  dir.write("urls.ctl", "file: 1.txt https://localhost/1\nfile: 2.txt https://localhost/2\n");
  rec.record_count = 0;
  ASSERT_EQ(control_file_prepass(rec), 0);
  EXPECT_EQ(run_driver(http_retrieve, rec), 0) << messages();
  expect_played(tunnel);
  EXPECT_EQ(tunnel.connections(), 1);
}

// A kept TLS connection was verified as its record asked: a record that
// trusts otherwise (TLSVERIFY(no), another CACERT) gets its own.
TEST_F(HttpKeepAlive, TrustSettingsAreOfTheRoute) {
  const std::string ok = send_step("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  // The first connection waits for /3 while the second comes.
  Peer peer("T: accept\nQ: GET /1 HTTP/1.1\n" + ok + "Q: GET /3 HTTP/1.1\n" + ok +
                "A: accept\nT: accept\nQ: GET /2 HTTP/1.1\n" + ok,
            {.concurrent = true});
  const std::string url = "https://localhost:" + std::to_string(peer.port());
  rec.ca_file.set(test::TestCa::get().ca_file());
  dir.write("urls.ctl", "file: 1.txt " + url + "/1\nfile: 2.txt " + url + "/2 TLSVERIFY(no)\nfile: 3.txt " + url +
                            "/3\n");
  rec.control_file.set(dir.file("urls.ctl"));
  ASSERT_EQ(control_file_prepass(rec), 0);
  EXPECT_EQ(run_driver(http_retrieve, rec), 0) << messages();
  expect_played(peer);
  EXPECT_EQ(peer.connections(), 2);
  EXPECT_EQ(dir.read("3.txt"), "ok");
}

// A record that goes through a SOCKS proxy never takes a direct connection
// an earlier record left: here the proxy is down, so it fails (50), and the
// server sees one request.
TEST_F(HttpKeepAlive, SocksProxyIsOfTheRoute) {
  Peer peer("Q: GET /1 HTTP/1.1\n" + send_step("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  const std::string url = "http://" + peer.address();
  dir.write("urls.ctl", "file: 1.txt " + url + "/1\nfile: 2.txt " + url + "/2 SOCKSPROXY(socks5://127.0.0.1:" +
                            std::to_string(closed_port()) + ")\n");
  rec.control_file.set(dir.file("urls.ctl"));
  ASSERT_EQ(control_file_prepass(rec), 0);
  EXPECT_EQ(run_driver(http_retrieve, rec), 50) << messages();
  expect_played(peer);
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_FALSE(dir.exists("2.txt"));
}

// Each worker keeps at most 8 idle connections: the longest idle goes.
TEST_F(HttpKeepAlive, IdleConnectionsAreBounded) {
  const std::string ok = send_step("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  std::vector<std::unique_ptr<Peer>> peers;
  std::string text;
  for (int i = 0; i < 10; ++i) {
    // Ten kept, the first two went; the first server's new connection is
    // kept in place of the third's, and the fourth's is still there.
    const std::string again = i == 0   ? "A: accept\nQ: GET /b HTTP/1.1\n" + ok
                              : i == 3 ? "Q: GET /b HTTP/1.1\n" + ok
                                       : "";
    peers.push_back(std::make_unique<Peer>("Q: GET /a HTTP/1.1\n" + ok + again));
    text += "file: " + std::to_string(i) + ".txt http://" + peers.back()->address() + "/a\n";
  }
  text += "file: 0b.txt http://" + peers[0]->address() + "/b\nfile: 3b.txt http://" + peers[3]->address() + "/b\n";
  dir.write("urls.ctl", text);
  rec.control_file.set(dir.file("urls.ctl"));
  ASSERT_EQ(control_file_prepass(rec), 0);
  EXPECT_EQ(run_driver(http_retrieve, rec), 0) << messages();
  for (auto& peer : peers) expect_played(*peer);
  EXPECT_EQ(peers[0]->connections(), 2);
  EXPECT_EQ(peers[3]->connections(), 1);
}

// PARALLEL(4): four workers, each keeping its own connection, take the
// records from one queue; every URL is asked once, each file gets its own
// body, and the result is the first failure in the file's order (record 3's,
// which comes last in time), its lines whole and naming the record.
TEST_F(HttpKeepAlive, ParallelWorkersTakeTheRecordsInTurn) {
  std::string script;
  std::vector<std::pair<std::string, std::string>> records;
  for (int i = 1; i <= 8; ++i) {
    const std::string n = std::to_string(i);
    script += "F~ " + std::string(i == 3 ? "400" : "100") + " /" + n + " body " + n + "\n";
    if (i == 3) script += "F! /3 404 Not Found\n";
    if (i == 6) script += "F! /6 500 Oops\n";
    records.emplace_back(n + ".txt", "/" + n);
  }
  Peer peer(script + "Y: http\n", {.repeat = true, .concurrent = true});
  rec.parallel = 4;
  EXPECT_EQ(run_records(peer, records), 404) << messages();
  expect_played(peer);
  EXPECT_EQ(peer.connections(), 4);
  std::vector<std::string> asked;
  for (const std::string& r : peer.requests()) asked.push_back(request_line(r));
  std::sort(asked.begin(), asked.end());
  std::vector<std::string> every;
  for (int i = 1; i <= 8; ++i) every.push_back("GET /" + std::to_string(i) + " HTTP/1.1");
  EXPECT_EQ(asked, every);
  for (int i = 1; i <= 8; ++i) {
    const std::string name = std::to_string(i) + ".txt";
    if (i == 3 || i == 6)
      EXPECT_FALSE(dir.exists(name)) << name;
    else
      EXPECT_EQ(dir.read(name), "body " + std::to_string(i)) << name;
  }
  // Whole lines, each naming its record.
  const std::string url = "http://" + peer.address() + "/";
  std::vector<std::string> lines;
  std::istringstream in(test::without_time_stamps(messages()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected;
  for (int i = 1; i <= 8; ++i) {
    const std::string n = std::to_string(i);
    expected.push_back("Retrieving File [" + n + " of 8]..." + url + n);
    if (i == 3)
      expected.push_back("HTTP error(404) returned while retrieving URL. (" + url + "3)");
    else if (i == 6)
      expected.push_back("HTTP error(500) returned while retrieving URL. (" + url + "6)");
    else
      expected.push_back("Done [" + n + " of 8] --> " + url + n);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

TEST_F(HttpRetrieve, OtherSchemesAreRefusedAtOnce) {
  for (const char* url : {"ftp://127.0.0.1/", "gopher://x.test/a", "file:///etc/passwd"}) {
    EXPECT_EQ(get(url), 112) << url;
    EXPECT_NE(messages().find(std::string("Invalid URL (") + url + ")."), std::string::npos) << messages();
  }
}

}  // namespace
}  // namespace brimlet
