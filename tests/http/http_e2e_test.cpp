// HTTP RETRIEVE and RETRIEVEHEADERS through the real program (waits scaled):
// exit status, console messages and progress lines, the keywords.
#include <gtest/gtest.h>

#include <regex>

#include "harness/harness.h"
#include "harness/test_ca.h"
#include "http/http_script.h"

namespace brimlet {
namespace {

using test::expect_played;
using test::http_exchange;
using test::http_exchanges;
using test::http_reply;
using test::paced;
using test::Peer;
using test::request_line;
using test::send_step;

class HttpProgram : public ::testing::Test {
 protected:
  test::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "--time-scale=0.02");
    test::RunOptions options;
    options.cwd = dir.path();
    options.stderr_terminal = terminal;
    return test::run_program(program, args, options);
  }
  // Standard error a terminal: progress lines as the console shows them.
  bool terminal = false;
  test::ScratchDir dir;
  std::string program = dir.install_program(true);
};

// The progress lines of a terminal's stderr, padding and carriage returns
// removed.
std::vector<std::string> progress_lines(const std::string& err) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t cr; (cr = err.find('\r', start)) != std::string::npos; start = cr + 1) {
    std::string line = err.substr(start, cr - start);
    line.erase(line.find_last_not_of(' ') + 1);
    lines.push_back(line);
  }
  return lines;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(HttpProgram, ProgressWithAndWithoutLength) {
  terminal = true;
  std::string body(10000, 'b');
  std::string with = http_reply("200 OK", body);
  // The head, then the body 2047 bytes at a time.
  const std::string head = with.substr(0, with.size() - body.size());
  std::string without = http_reply("200 OK", std::string(5000, 'c'), "", false);
  Peer peer("Q: GET /ten HTTP/1.0\n" + send_step(head) + "W: 30\n" + paced(body, 2047, 30) + "X: close\nA: accept\n" +
            http_exchange(without, "GET /five HTTP/1.0") + "A: accept\n" +
            http_exchange(http_reply("200 OK", ""), "GET /zero HTTP/1.0"));

  auto r = run({"http", "get", "HOSTFILE(http://" + peer.address() + "/ten)", "LOCALFILE(ten.bin)"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  auto lines = progress_lines(r.err);
  std::vector<std::string> expected = {"Connect to host...127.0.0.1", "Connected.",
                                       "Retrieving HTTP file...http://" + peer.address() + "/ten"};
  ASSERT_GE(lines.size(), expected.size() + 2) << r.err;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), expected) << r.err;
  EXPECT_EQ(lines.back(), "[100% Done]");
  // Between them the line redrawn (at most ten times a second): the
  // design's text for the bytes so far first, then the bytes of the whole.
  static const std::regex redrawn(R"(\[(\d+)% Completed\]  ([0-9.]+ (?:B|KiB)) of 9\.8 KiB(  .*/s  0:\d\d left)?)");
  int last_percent = -1;
  for (std::size_t i = 3; i + 1 < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, redrawn)) << lines[i];
    EXPECT_GE(std::stoi(m[1]), last_percent) << lines[i];
    last_percent = std::stoi(m[1]);
  }
  EXPECT_EQ(dir.read("ten.bin"), body);
  EXPECT_EQ(r.out.find("Completed"), std::string::npos);  // progress never on stdout

  r = run({"http", "retr", "hf(http://" + peer.address() + "/five)", "lf(five.bin)"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(contains(progress_lines(r.err), "[4k Done]")) << r.err;

  r = run({"http", "get", "hf(http://" + peer.address() + "/zero)", "lf(zero.bin)"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(contains(progress_lines(r.err), "[100% Done]")) << r.err;
  EXPECT_EQ(dir.read("zero.bin"), "");
  expect_played(peer);
}

TEST_F(HttpProgram, ResultCodesAndMessages) {
  terminal = true;
  Peer peer(http_exchange(http_reply("404 Not Found", "no"), "GET /gone HTTP/1.0") + "A: accept\n" +
            http_exchange("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n", "HEAD /h HTTP/1.0"));
  auto r = run({"http", "get", "HOSTFILE(http://" + peer.address() + "/gone)", "LOCALFILE(x)"});
  EXPECT_EQ(r.exit_code, 404 % 256);
  EXPECT_NE(r.out.find("\nHTTP error(404) returned while retrieving URL.\n"), std::string::npos);

  r = run({"http", "getheaders", "HOSTFILE(http://" + peer.address() + "/h)", "LOCALFILE(h.txt)"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(contains(progress_lines(r.err), "[100% Done]"));
  EXPECT_EQ(dir.read("h.txt"), "URL-Address: http://" + peer.address() +
                                   "/h\r\nHTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(request_line(peer.requests()[1]), "HEAD /h HTTP/1.0");

  // An escape character makes the URL invalid: nothing is sent, nothing drives the terminal.
  r = run({"http", "get", "HOSTFILE(http://" + peer.address() + "/a\x1b[2Jb)", "LOCALFILE(x)"});
  EXPECT_EQ(r.exit_code, 112);
  EXPECT_NE(r.out.find("Invalid URL (http://" + peer.address() + "/a?[2Jb)."), std::string::npos);
  expect_played(peer);
  EXPECT_EQ(peer.requests().size(), 2u);
}

TEST_F(HttpProgram, ConsoleAndControlFile) {
  std::string data("line one\nline two\r\n\x01\xff", 21);
  Peer peer(http_exchange(http_reply("200 OK", data), "GET /c HTTP/1.0") + "A: accept\n" +
            http_exchange("HTTP/1.0 200 OK\r\nX-Evil: \x1b]0;owned\x07\r\n\r\n", "HEAD /h HTTP/1.0") + "A: accept\n" +
            http_exchange(http_reply("200 OK", "from record"), "GET /r HTTP/1.0"));
  auto r = run({"http", "get", "HOSTFILE(http://" + peer.address() + "/c)", "LOCALFILE(con)",
                "LOCALDIR(" + dir.path() + ")", "MESSAGEFILE(none)"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, data);  // the body byte for byte, nothing after it
  EXPECT_FALSE(dir.exists("con"));

  // Messages on the console go to standard error then: every byte value,
  // and nothing else, on standard output.
  std::string every;
  for (int i = 0; i < 4 * 256; ++i) every.push_back(static_cast<char>(i & 0xff));
  Peer all(http_exchange(http_reply("200 OK", every), "GET /all HTTP/1.0") + "A: accept\n" +
           http_exchange(http_reply("404 Not Found", "gone"), "GET /gone HTTP/1.0"));
  r = run({"http", "get", "HOSTFILE(http://" + all.address() + "/all)", "LOCALFILE(con)"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out == every) << r.out.size();
  r = run({"http", "get", "HOSTFILE(http://" + all.address() + "/gone)", "LOCALFILE(con)"});
  EXPECT_EQ(r.exit_code, 404 % 256);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("\nHTTP error(404) returned while retrieving URL.\n"), std::string::npos) << r.err;
  expect_played(all);

  // Header lines shown on the console cannot drive the terminal.
  r = run({"http", "gethead", "HOSTFILE(http://" + peer.address() + "/h)", "LOCALFILE(CON)",
           "MESSAGEFILE(none)"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("HTTP/1.0 200 OK\r\nX-Evil: ?]0;owned?\r\n\r\n"), std::string::npos) << r.out;

  dir.write("list.ctl", "file: rec.txt http://" + peer.address() + "/r\n");
  r = run({"http", "get", "CONTROLFILE(list.ctl)", "MESSAGEFILE(msgs.log)"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(dir.read("rec.txt"), "from record");
  bool stamped = false;
  EXPECT_EQ(test::without_time_stamps(dir.read("msgs.log"), &stamped),
            "Retrieving File [1 of 1]...http://" + peer.address() + "/r\n");
  EXPECT_TRUE(stamped);
  expect_played(peer);
}

// TRACE(yes): a body of known length is spliced into the file, a chunked
// one is copied (its framing is read between the pieces), and the URL's
// password is in no trace line.
TEST_F(HttpProgram, TraceTellsTheBodysPath) {
  const std::string body = test::payload_pattern(300000);
  struct Case {
    const char* name;
    std::string reply;
    std::string trace;
  };
  const Case cases[] = {
      {"length", http_reply("200 OK", body), "Trace: HTTP body: spliced\nTrace: fall-backs 0\n"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "Trace: HTTP body: copied through the program (chunked)\nTrace: fall-backs 0 (chunked 1)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(http_exchange(c.reply, "GET /b HTTP/1.0"));
    auto r = run({"http", "get", "hf=http://u:s3cret@127.0.0.1:" + std::to_string(peer.port()) + "/b", "lf=b.bin",
                  "trace=yes", "mf=none"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_played(peer);
    EXPECT_EQ(r.err, c.trace);
    EXPECT_TRUE(dir.read("b.bin") == (std::string(c.name) == "length" ? body : "hello"));
  }
}

// "[v6]:port" in the URL, with the user id and password before it: taken
// for Basic authorisation, never shown, never in the request target or
// the Host value; the same over HTTPS, the certificate checked for ::1.
TEST_F(HttpProgram, Ipv6LiteralWithPortAndCredentials) {
  if (!test::ipv6_loopback_available()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  Peer peer(http_exchange(http_reply("200 OK", "over six"), "GET /hello.txt HTTP/1.0"), {.ipv6 = true});
  auto r = run({"http", "get", "hf=http://usr:p%40ss@" + peer.address() + "/hello.txt", "lf=hello.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_played(peer);
  EXPECT_EQ(dir.read("hello.txt"), "over six");
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(request_line(requests[0]), "GET /hello.txt HTTP/1.0");
  EXPECT_NE(requests[0].find("\r\nHost: " + peer.address() + "\r\n"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("\r\nAuthorization: Basic dXNyOnBAc3M=\r\n"), std::string::npos) << requests[0];
  EXPECT_NE(r.err.find("Connect to host...::1\n"), std::string::npos) << r.err;
  for (const std::string& shown : {r.out, r.err}) {
    EXPECT_EQ(shown.find("p@ss"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("p%40ss"), std::string::npos) << shown;
  }

  const test::TestCa& ca = test::TestCa::get();
  Peer tls("T: accept\n" + http_exchange(http_reply("200 OK", "secret six"), "GET /s.txt HTTP/1.0"), {.ipv6 = true});
  const std::string url = "https://[::1]:" + std::to_string(tls.port()) + "/s.txt";
  r = run({"http", "get", "hf=" + url, "lf=s.txt", "CACERT(" + ca.ca_file() + ")"});
  expect_played(tls);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(dir.read("s.txt"), "secret six");
  ASSERT_EQ(tls.requests().size(), 1u);
  EXPECT_EQ(tls.requests()[0].rfind("GET /s.txt HTTP/1.0\r\nHost: [::1]:" + std::to_string(tls.port()) + "\r\n", 0), 0u)
      << tls.requests()[0];
}

// Records log on as they say, or with the password the profile keeps for
// their user; a record without a user id sends none. No input, no prompt.
TEST_F(HttpProgram, RecordsLogOnAsTheySay) {
  Peer peer(http_exchanges({http_reply("200 OK", "1"), http_reply("200 OK", "2"), http_reply("200 OK", "3"),
                            http_reply("200 OK", "4"), http_reply("200 OK", "5")}));
  ASSERT_EQ(run({"define", "password", "bob", "stored"}).exit_code, 0);
  const std::string url = "http://" + peer.address();
  const std::string address = peer.address();
  // A URL's own "user:password@" (or "user@", with the stored password) is
  // the record's login too.
  dir.write("auth.ctl", "file: a.txt " + url + "/a USERID(ann) PASSWORD(pa)\nfile: b.txt " + url +
                            "/b USERID(bob)\nfile: c.txt " + url + "/c\nfile: d.txt http://cy:pc@" + address +
                            "/d\nfile: e.txt http://bob@" + address + "/e\n");
  auto r = run({"http", "get", "CONTROLFILE(auth.ctl)"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Please enter"), std::string::npos) << r.out;
  expect_played(peer);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_NE(requests[0].find("\r\nAuthorization: Basic YW5uOnBh\r\n"), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("\r\nAuthorization: Basic Ym9iOnN0b3JlZA==\r\n"), std::string::npos) << requests[1];
  EXPECT_EQ(requests[2].find("Authorization"), std::string::npos) << requests[2];
  EXPECT_NE(requests[3].find("\r\nAuthorization: Basic Y3k6cGM=\r\n"), std::string::npos) << requests[3];
  EXPECT_NE(requests[4].find("\r\nAuthorization: Basic Ym9iOnN0b3JlZA==\r\n"), std::string::npos) << requests[4];
  EXPECT_EQ(r.out.find(":pc@"), std::string::npos) << r.out;
  EXPECT_EQ(dir.read("c.txt"), "3");
}

// PARALLEL through the program: on a terminal no progress line shows while
// several records run, each record's lines are whole; records whose data go
// to standard output run one after another, in the file's order.
TEST_F(HttpProgram, ParallelControlFile) {
  terminal = true;
  Peer peer("F~ 20 /1 body 1\nF~ 20 /2 body 2\nF~ 20 /3 body 3\nY: http\n", {.repeat = true, .concurrent = true});
  const std::string url = "http://" + peer.address() + "/";
  dir.write("files.ctl", "file: 1.txt " + url + "1\nfile: 2.txt " + url + "2\nfile: 3.txt " + url + "3\n");
  auto r = run({"http", "get", "CONTROLFILE(files.ctl)", "PARALLEL(3)"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(progress_lines(r.err), std::vector<std::string>{}) << r.err;
  for (const char* n : {"1", "2", "3"}) {
    EXPECT_EQ(dir.read(std::string(n) + ".txt"), std::string("body ") + n);
    EXPECT_NE(r.out.find("\nRetrieving File [" + std::string(n) + " of 3]..." + url + n + "\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nDone [" + std::string(n) + " of 3] --> " + url + n + "\n"), std::string::npos) << r.out;
  }

  dir.write("con.ctl", "file: con " + url + "1\nfile: con " + url + "2\nfile: con " + url + "3\n");
  r = run({"http", "get", "CONTROLFILE(con.ctl)", "PARALLEL(3)", "MESSAGEFILE(none)"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "body 1body 2body 3");
  expect_played(peer);
}

TEST_F(HttpProgram, UnresolvableHostIsNotRetried) {
  auto r = run({"http", "get", "HOSTFILE(http://no-such-host.invalid/a)", "LOCALFILE(a)"});
  EXPECT_EQ(r.exit_code, 50);
  const std::string said = "Could not resolve host [no-such-host.invalid].";
  ASSERT_NE(r.out.find(said), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(said), r.out.rfind(said)) << "said once, not once per attempt";
  EXPECT_EQ(r.err.find("Re-Trying"), std::string::npos) << r.err;
}

// Output that cannot be rewound (a pipe) gets the body once: a reader that
// pauses longer than the network limit is not the host's silence, and a
// failure after body bytes went out is not retried into the same pipe.
TEST_F(HttpProgram, PausedPipeGetsTheBodyOnce) {
  std::string body(4 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) >> 7);
  Peer peer(http_exchange(http_reply("200 OK", body), "GET /big HTTP/1.0"));
  test::RunOptions options;
  options.cwd = dir.path();
  options.stdout_pause_ms = 2500;  // twice the scaled 60 s limit
  auto r = test::run_program(program,
                             {"--time-scale=0.02", "http", "get", "HOSTFILE(http://" + peer.address() + "/big)",
                              "LOCALFILE(con)", "MESSAGEFILE(none)"},
                             options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.size(), body.size());
  EXPECT_TRUE(r.out == body);
  expect_played(peer);
  EXPECT_EQ(peer.requests().size(), 1u);

  // Cut short: asked once, a second request would be beyond the script.
  std::string cut = http_reply("200 OK", body.substr(0, 100000));
  Peer closing(test::stalled_exchange(cut, cut.size() - 60000, 10, true));
  r = run({"http", "get", "HOSTFILE(http://" + closing.address() + "/cut)", "LOCALFILE(con)", "MESSAGEFILE(none)"});
  EXPECT_EQ(r.exit_code, 110);
  EXPECT_EQ(r.out, body.substr(0, 40000));
  expect_played(closing);
  EXPECT_EQ(closing.requests().size(), 1u);
}

}  // namespace
}  // namespace brimlet
