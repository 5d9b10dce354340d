// Hostile servers against the real program (waits scaled): replies,
// greetings and trailers beyond their bounds, statuses that must store
// nothing, redirects, TLS data cut without its close, and local targets
// that refuse what comes. Every row checks the exit status and message,
// what went on the wire (nothing after a refusal), that an existing file is
// intact with nothing left beside it, and, where a bound is promised, the
// program's peak memory against a run that stays within it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ftp/ftp_script.h"
#include "harness/harness.h"
#include "harness/test_ca.h"
#include "http/http_script.h"

namespace brimlet {
namespace {

using test::escaped;
using test::expect_played;
using test::http_exchange;
using test::http_reply;
using test::kLogon;
using test::kPort;
using test::kTypeI;
using test::RunOptions;
using test::RunResult;
using test::Peer;

// A bounded reply may cost the program this much more memory than a run
// that meets no bound; the hostile peers send far more than that.
constexpr long kMemoryMarginKb = 16 * 1024;
// What the flooding peers send at most.
constexpr int kFloodLines = 70000;
const std::string kLongLine(1000, 'x');

class Hostile : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args, RunOptions options = {}) {
    args.insert(args.begin(), "--time-scale=0.01");
    options.cwd = dir.path();
    if (options.limit_ms == RunOptions{}.limit_ms) options.limit_ms = 20000;
    return test::run_program(program, args, options);
  }
  static std::vector<std::string> ftp(int port, std::vector<std::string> words) {
    std::vector<std::string> args = {"ftp"};
    args.insert(args.end(), words.begin(), words.end());
    for (std::string w : {"HOST(127.0.0.1)", "USERID(anon)", "PASSWORD(s3cret)"}) args.push_back(w);
    args.push_back("PORT(" + std::to_string(port) + ")");
    return args;
  }
  // Nothing in the directory beyond the program, its profile and `names`.
  void expect_only(std::vector<std::string> names) const {
    names.insert(names.end(), {"brimlet", "brimlet.ini"});
    std::sort(names.begin(), names.end());
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      found.push_back(e.path().filename().string());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, names);
  }
  test::ScratchDir dir;
  std::string program = dir.install_program(true);
};

// ------------------------------------------------------------ FTP replies

struct FtpRow {
  const char* name;
  std::string script;
  int code;
  std::string message;
  std::vector<std::string> received;  // every line the server got
  bool bounded;                       // a memory bound is promised
};

void PrintTo(const FtpRow& row, std::ostream* os) { *os << row.name; }

class HostileFtp : public Hostile, public ::testing::WithParamInterface<FtpRow> {};

TEST_P(HostileFtp, EndsWithinItsBounds) {
  const FtpRow& row = GetParam();
  dir.write("f.bin", "old");
  // The same run against a server that refuses the user at once.
  long baseline_kb = 0;
  RunOptions measured;
  measured.measure_memory = row.bounded;
  if (row.bounded) {
    Peer plain("S: 220 ready\nC: user anon\nS: 530 no\n", 3000);
    RunResult r = run(ftp(plain.port(), {"get", "HOSTFILE(f.bin)", "LOCALFILE(f.bin)"}), measured);
    plain.finish();
    ASSERT_EQ(r.exit_code, 70) << r.out;
    baseline_kb = r.peak_rss_kb;
    ASSERT_GT(baseline_kb, 0);
  }
  Peer server(row.script, 3000);
  const auto start = std::chrono::steady_clock::now();
  RunResult r = run(ftp(server.port(), {"get", "HOSTFILE(f.bin)", "LOCALFILE(f.bin)"}), measured);
  const auto took = std::chrono::steady_clock::now() - start;
  server.finish();
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, row.code) << r.out;
  EXPECT_NE(r.out.find(row.message), std::string::npos) << r.out;
  EXPECT_EQ(server.received(), row.received);
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(dir.read("f.bin"), "old");
  expect_only({"f.bin"});
  if (row.bounded) {
    EXPECT_LT(r.peak_rss_kb, baseline_kb + kMemoryMarginKb) << "baseline " << baseline_kb << " KiB";
  }
}

const std::string kFlood = "L: 0 " + std::to_string(kFloodLines) + " ";

INSTANTIATE_TEST_SUITE_P(
    Replies, HostileFtp,
    ::testing::Values(
        FtpRow{"UserReplyBeyondOneMebibyte", "S: 220 ready\nC: user anon\nR: 331-Here it comes\n" + kFlood + "331-" + kLongLine,
               70, "The FTP server's reply is longer than 1 MiB or 10000 lines: user anon", {"user anon"}, true},
        FtpRow{"UserReplyOfTooManyLines", "S: 220 ready\nC: user anon\nR: 331-Here they come\nL: 0 150000 -\n", 70,
               "The FTP server's reply is longer than 1 MiB or 10000 lines: user anon", {"user anon"}, true},
        FtpRow{"GreetingBeyondOneMebibyte", "R: 220-Welcome\n" + kFlood + "220-" + kLongLine, 72,
               "The FTP server's greeting is longer than 1 MiB or 10000 lines.", {}, true},
        // A line every 20 ms, each within the short wait, never the last:
        // the greeting's own limit (60 s, scaled) ends it.
        FtpRow{"GreetingWithoutEnd", "R: 220-Welcome\nL: 20 100000 220-still here\n", 72,
               "Host did not complete its greeting after connecting to FTP server.", {}, false}),
    [](const ::testing::TestParamInfo<FtpRow>& p) { return std::string(p.param.name); });

// A work listing (synchronisation, wildcard DELETE) beyond its bound,
// by its bytes or by its lines: the listing fails (80), nothing is
// transferred or deleted on its strength, in flat memory.
TEST_F(Hostile, WorkListingBeyondItsBound) {
  auto listing = [](const std::string& before, const std::string& command, const std::string& lines) {
    return kLogon + before + kPort + "C: " + command + "\nS: 150 Here it comes\nD> connect\n" + lines +
           "D: close\nS: 226 Done\n";
  };
  RunOptions measured;
  measured.measure_memory = true;
  dir.write("a.txt", "old");
  Peer plain(listing(kTypeI, "LIST", "D< -rw-r--r-- 1 o g 4 Mar  5  2020 b.txt\\r\\n\n") + kPort +
             "C: RETR b.txt\nS: 550 no\n");
  RunResult base = run(ftp(plain.port(), {"synclocal", "HOSTFILE(**)", "LOCALFILE(.)", "KEEPTIME(no)"}), measured);
  expect_played(plain);
  ASSERT_EQ(base.exit_code, 80) << base.out;
  const std::string file_line = "-rw-r--r-- 1 o g 4 Mar  5  2020 f{n}.txt";
  const std::string long_line = "-rw-r--r-- 1 o g 4 Mar  5  2020 " + kLongLine + "{n}";
  struct Row {
    std::vector<std::string> words;
    std::string script;
  } rows[] = {
      {{"synclocal", "HOSTFILE(**)", "LOCALFILE(.)"},
       listing(kTypeI, "LIST", "D+ 0 " + std::to_string((64 << 20) / 1000 + 1000) + " " + long_line + "\n")},
      {{"synclocal", "HOSTFILE(**)", "LOCALFILE(.)"}, listing(kTypeI, "LIST", "D+ 0 1000100 " + file_line + "\n")},
      {{"delete", "HOSTFILE(*.txt)"}, listing("", "LIST *.txt", "D+ 0 1000100 " + file_line + "\n")},
  };
  for (const Row& row : rows) {
    Peer server(row.script, 5000);
    RunResult r = run(ftp(server.port(), row.words), measured);
    server.finish();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 80) << r.out;
    EXPECT_NE(r.out.find("The host listing is longer than 64 MiB or 1000000 lines: nothing is done on its strength."),
              std::string::npos)
        << r.out;
    for (const std::string& e : server.errors()) ADD_FAILURE() << "peer: " << e;
    for (const std::string& line : server.received()) {
      EXPECT_NE(line.rfind("RETR", 0), 0u) << line;
      EXPECT_NE(line.rfind("dele", 0), 0u) << line;
    }
    EXPECT_LT(r.peak_rss_kb, base.peak_rss_kb + kMemoryMarginKb) << "baseline " << base.peak_rss_kb << " KiB";
    EXPECT_EQ(dir.read("a.txt"), "old");
    expect_only({"a.txt"});
  }
}

// The SMTP greeting under the same bound: refused before EHLO.
TEST_F(Hostile, SmtpGreetingBeyondOneMebibyte) {
  auto send = [&](const std::string& greeting) {
    Peer peer(greeting + "C: EHLO *\nS: 250 hi\nC: MAIL FROM:*\nS: 550 no\nH:\n", 3000);
    RunOptions measured;
    measured.measure_memory = true;
    RunResult r = run({"email", "send", "host(127.0.0.1)", "port(" + std::to_string(peer.port()) + ")",
                       "from(a@example.test)", "to(b@example.test)", "subject(s)", "notetext(text)"},
                      measured);
    peer.finish();
    return std::make_pair(r, peer.received());
  };
  const auto [plain, plain_lines] = send("S: 220 ready\n");
  ASSERT_EQ(plain.exit_code, 150) << plain.out;
  // 64 MiB of greeting lines, never the last one.
  const auto [r, lines] = send("R: 220-Welcome\nL: 0 " + std::to_string((64 << 20) / (kLongLine.size() + 6) + 1) +
                               " 220-" + kLongLine + "\nH:\n");
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 50) << r.out;
  EXPECT_NE(r.out.find("Unexpected SMTP error while connecting to server: the reply is longer than 1 MiB or "
                       "10000 lines"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(lines.empty()) << lines.front();
  EXPECT_LT(r.peak_rss_kb, plain.peak_rss_kb + kMemoryMarginKb);
}

// ------------------------------------------------------------ HTTP

struct HttpRow {
  const char* name;
  std::string script;
  int code;
  std::string message;  // "" for none
  std::string stored;   // the file afterwards ("old": kept)
  std::vector<std::string> request_lines;
  bool bounded = false;  // a memory bound is promised
};

void PrintTo(const HttpRow& row, std::ostream* os) { *os << row.name; }

class HostileHttp : public Hostile, public ::testing::WithParamInterface<HttpRow> {};

TEST_P(HostileHttp, StoresOnlyAWholeBody) {
  const HttpRow& row = GetParam();
  RunOptions measured;
  measured.measure_memory = row.bounded;
  long baseline_kb = 0;
  if (row.bounded) {
    Peer plain(http_exchange(http_reply("200 OK", "hello")));
    RunResult r = run({"http", "get", "HOSTFILE(http://" + plain.address() + "/f)", "LOCALFILE(f.txt)"}, measured);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    expect_played(plain);
    baseline_kb = r.peak_rss_kb;
    ASSERT_GT(baseline_kb, 0);
  }
  dir.write("f.txt", "old");
  Peer peer(row.script);
  RunResult r = run({"http", "get", "HOSTFILE(http://" + peer.address() + "/f)", "LOCALFILE(f.txt)"}, measured);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, row.code) << r.out;
  if (!row.message.empty()) {
    EXPECT_NE(r.out.find(row.message), std::string::npos) << r.out;
  }
  EXPECT_EQ(dir.read("f.txt"), row.stored);
  expect_only({"f.txt"});
  expect_played(peer);
  std::vector<std::string> lines;
  for (const std::string& request : peer.requests()) lines.push_back(test::request_line(request));
  EXPECT_EQ(lines, row.request_lines);
  if (row.bounded) {
    EXPECT_LT(r.peak_rss_kb, baseline_kb + kMemoryMarginKb) << "baseline " << baseline_kb << " KiB";
  }
}

const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n";

std::string chunked(const std::string& trailer) { return http_exchange(kChunkedHead + trailer + "\r\n"); }

std::string lines_of(int count, const std::string& line) {
  std::string out;
  for (int i = 0; i < count; ++i) out += line + "\r\n";
  return out;
}

const std::vector<std::string> kOneGet = {"GET /f HTTP/1.0"};
const std::vector<std::string> kFollowed = {"GET /f HTTP/1.0", "GET /next HTTP/1.0"};
const std::string kTrailerMessage = "Malformed response from the server (a trailer of more than 100 lines or 64 KiB).";

// A redirect to /next, then the moved body there.
std::string redirected(const std::string& status) {
  return http_exchange("HTTP/1.0 " + status + "\r\nLocation: /next\r\nContent-Length: 9\r\n\r\nredirect!",
                       "GET /f HTTP/1.0") +
         "A: accept\n" + http_exchange(http_reply("200 OK", "moved body"), "GET /next HTTP/1.0");
}

INSTANTIATE_TEST_SUITE_P(
    Responses, HostileHttp,
    ::testing::Values(
        HttpRow{"TrailerOfOneHundredLines", chunked(lines_of(100, "X-T: v")), 0, "", "hello", kOneGet},
        HttpRow{"TrailerOfMoreLines", chunked(lines_of(101, "X-T: v")), 110, kTrailerMessage, "old", kOneGet},
        HttpRow{"TrailerBeyond64KiB", chunked(lines_of(2, "X-Big: " + std::string(40000, 'b'))), 110,
                kTrailerMessage, "old", kOneGet},
        HttpRow{"TrailerWithoutEnd",
                "Q:\nB: " + escaped(kChunkedHead) + "\nL: 0 " + std::to_string(kFloodLines) + " X-T: " + kLongLine +
                    "\nX: close\n",
                110, kTrailerMessage, "old", kOneGet, true},
        // No content and not modified never replace the file: the status
        // is the result, as for an error.
        HttpRow{"NoContent", http_exchange("HTTP/1.0 204 No Content\r\n\r\n"), 204,
                "HTTP error(204) returned while retrieving URL.", "old", kOneGet},
        HttpRow{"ResetContent", http_exchange("HTTP/1.0 205 Reset Content\r\nContent-Length: 0\r\n\r\n"), 205,
                "HTTP error(205) returned while retrieving URL.", "old", kOneGet},
        HttpRow{"NotModifiedUnasked", http_exchange("HTTP/1.0 304 Not Modified\r\n\r\n"), 304 % 256,
                "HTTP error(304) returned while retrieving URL.", "old", kOneGet},
        HttpRow{"SeeOtherIsFollowed", redirected("303 See Other"), 0, "", "moved body", kFollowed},
        HttpRow{"TemporaryRedirectIsFollowed", redirected("307 Temporary Redirect"), 0, "", "moved body", kFollowed},
        HttpRow{"PermanentRedirectIsFollowed", redirected("308 Permanent Redirect"), 0, "", "moved body", kFollowed},
        HttpRow{"RedirectWithoutLocation", http_exchange(http_reply("301 Moved Permanently", "the redirect's own page")),
                113, "The server redirected (301) without a location.", "old", kOneGet},
        HttpRow{"PermanentRedirectWithoutLocation", http_exchange(http_reply("308 Permanent Redirect", "page")), 113,
                "The server redirected (308) without a location.", "old", kOneGet}),
    [](const ::testing::TestParamInfo<HttpRow>& p) { return std::string(p.param.name); });

// A body without a length or chunks ends where the connection ends: over
// TLS only close_notify proves that end. The length decides where there
// is one.
// On a kept-alive connection an error page is read past only up to 1 MiB:
// an endless chunked one ends the connection there, in flat memory, and the
// next record asks on a new one. Nothing of the page is stored.
TEST_F(Hostile, EndlessErrorPageEndsItsKeptConnection) {
  RunOptions measured;
  measured.measure_memory = true;
  auto fetch = [&](const std::string& first_part) {
    const std::string second = "Q: GET /2 HTTP/1.1\n" + test::send_step(http_reply("200 OK", "two"));
    Peer peer(first_part + "A: accept\n" + second);
    dir.write("urls.ctl", "file: 1.txt http://" + peer.address() + "/1\nfile: 2.txt http://" + peer.address() + "/2\n");
    RunResult r = run({"http", "get", "CONTROLFILE(urls.ctl)"}, measured);
    expect_played(peer);
    EXPECT_EQ(peer.connections(), 2);
    return r;
  };
  const RunResult plain = fetch("Q: GET /1 HTTP/1.1\n" + test::send_step(http_reply("404 Not Found", "no")) +
                                "X: close\n");
  ASSERT_EQ(plain.exit_code, 404 % 256) << plain.out;
  // 64 MiB of 1022-byte chunks, never the last one.
  const RunResult r = fetch("Q: GET /1 HTTP/1.1\n" +
                            test::send_step("HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n") +
                            "L: 0 65536 3fe\\r\\n" + std::string(1022, 'e') + "\n");
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 404 % 256) << r.out;
  EXPECT_NE(r.out.find("HTTP error(404) returned while retrieving URL."), std::string::npos) << r.out;
  EXPECT_EQ(dir.read("2.txt"), "two");
  expect_only({"2.txt", "urls.ctl"});
  EXPECT_LT(r.peak_rss_kb, plain.peak_rss_kb + kMemoryMarginKb) << "baseline " << plain.peak_rss_kb << " KiB";
}

TEST_F(Hostile, HttpsBodyCutWithoutCloseNotify) {
  const test::TestCa& ca = test::TestCa::get();
  struct {
    const char* name;
    std::string response;
    bool close_notify;
    int code;
    std::string stored;
  } cases[] = {
      {"cut, no length", "HTTP/1.0 200 OK\r\n\r\nonly part of it", false, 61, "old"},
      {"closed, no length", "HTTP/1.0 200 OK\r\n\r\nall of it", true, 0, "all of it"},
      {"cut after its length", "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nall of it", false, 0, "all of it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("f.txt", "old");
    // A cut body is asked for again, three times in all.
    const std::string exchange =
        "T: accept\nQ: GET /f HTTP/1.0\nB: " + escaped(c.response) + (c.close_notify ? "\nX: close\n" : "\nX: cut\n");
    Peer peer(c.code == 61 ? exchange + "A: accept\n" + exchange + "A: accept\n" + exchange : exchange, 10000);
    RunResult r = run({"http", "get", "HOSTFILE(https://127.0.0.1:" + std::to_string(peer.port()) + "/f)",
                       "LOCALFILE(f.txt)", "CACERT(" + ca.ca_file() + ")"});
    expect_played(peer);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.code) << r.out;
    if (c.code == 61) {
      EXPECT_NE(r.out.find("The TLS connection ended before its close (127.0.0.1)."), std::string::npos) << r.out;
    }
    EXPECT_EQ(dir.read("f.txt"), c.stored);
    expect_only({"f.txt"});
  }
}

// The warning that nothing is verified reaches the user however quiet the
// run is told to be.
TEST_F(Hostile, UnverifiedCertificateIsNamedOnStandardError) {
  Peer peer("T: accept\n" + http_exchange("HTTP/1.0 200 OK\r\n\r\nbody", "GET /f HTTP/1.0"), 10000);
  RunResult r = run({"http", "get", "HOSTFILE(https://127.0.0.1:" + std::to_string(peer.port()) + "/f)",
                     "LOCALFILE(f.txt)", "TLSVERIFY(no)", "MESSAGEFILE(none)"});
  expect_played(peer);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Warning: the certificate of 127.0.0.1 is not verified (TLSVERIFY(no))."), std::string::npos)
      << r.err;
  EXPECT_EQ(dir.read("f.txt"), "body");
}

// ------------------------------------------------------------ local targets

// A FIFO nobody reads is refused when it is opened, before any request,
// instead of holding the run until a reader comes.
TEST_F(Hostile, FifoWithoutReaderFailsBeforeAnyRequest) {
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  Peer peer("N: 10000");
  RunResult http = run({"http", "get", "HOSTFILE(http://" + peer.address() + "/f)", "LOCALFILE(pipe)"});
  ASSERT_FALSE(http.timed_out);
  EXPECT_EQ(http.exit_code, 111) << http.out;
  EXPECT_NE(http.out.find("Error opening local file (pipe): it is a FIFO that nothing reads from."),
            std::string::npos)
      << http.out;
  expect_played(peer);
  EXPECT_TRUE(peer.requests().empty());

  Peer server(kLogon + kTypeI, 3000);
  RunResult ftp = run(Hostile::ftp(server.port(), {"get", "HOSTFILE(f)", "LOCALFILE(pipe)"}));
  server.finish();
  ASSERT_FALSE(ftp.timed_out);
  EXPECT_EQ(ftp.exit_code, 77) << ftp.out;
  EXPECT_NE(ftp.out.find("Error opening local file (pipe): it is a FIFO that nothing reads from."),
            std::string::npos)
      << ftp.out;
  // Nothing of a transfer was asked for; the session ends as any does.
  EXPECT_EQ(server.received(), (std::vector<std::string>{"user anon", "pass s3cret", "type i", "QUIT"}));
  expect_only({"pipe"});
}

// A file-size limit fails the write like a full disk: the old file stays,
// the temporary goes, and the run ends with its code instead of a signal.
TEST_F(Hostile, FileSizeLimitIsALocalWriteFailure) {
  RunOptions limited;
  limited.file_size_limit = 64 * 1024;
  dir.write("big.bin", "old");
  // The client stops reading at its limit: what the peer could not send is
  // no fault of the script.
  Peer peer(http_exchange(http_reply("200 OK", std::string(1 << 20, 'h'))));
  RunResult http = run({"http", "get", "HOSTFILE(http://" + peer.address() + "/big)", "LOCALFILE(big.bin)"}, limited);
  ASSERT_FALSE(http.timed_out);
  EXPECT_EQ(http.exit_code, 111) << http.out;
  EXPECT_NE(http.out.find("Error writing local file (big.bin): File too large."), std::string::npos) << http.out;
  EXPECT_EQ(dir.read("big.bin"), "old");
  expect_only({"big.bin"});

  Peer server(kLogon + kTypeI + kPort + "C: RETR big.bin\nS: 150 go\nD> connect\nD< @1048576\nD: close\n"
                      "S: 226 ok\n", 3000);
  RunResult ftp = run(Hostile::ftp(server.port(), {"get", "HOSTFILE(big.bin)", "LOCALFILE(big.bin)"}), limited);
  server.finish();
  ASSERT_FALSE(ftp.timed_out);
  EXPECT_EQ(ftp.exit_code, 77) << ftp.out;
  EXPECT_NE(ftp.out.find("Error writing local file (big.bin)."), std::string::npos) << ftp.out;
  EXPECT_EQ(dir.read("big.bin"), "old");
  expect_only({"big.bin"});
}

// A name a server gives is a file's, even "con": nothing goes to the
// console.
TEST_F(Hostile, ListedConIsAFile) {
  const std::string listing = "C: LIST\nS: 150 ok\nD> connect\nD< -rw-r--r-- 1 o g 10 Mar  5  2020 con\\r\\n\n"
                              "D: close\nS: 226 ok\n";
  const std::string retr = kPort + "C: RETR con\nS: 150 go\nD> connect\nD< SECRETDATA\nD: close\nS: 226 ok\n";
  for (const char* command : {"getall", "synchronizelocal"}) {
    SCOPED_TRACE(command);
    Peer server(kLogon + kTypeI + kPort + listing + retr, 3000);
    RunResult r = run(Hostile::ftp(server.port(), {command}));
    server.finish();
    for (const auto& e : server.errors()) ADD_FAILURE() << "server: " << e;
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out.find("SECRETDATA"), std::string::npos) << r.out;
    EXPECT_EQ(dir.read("con"), "SECRETDATA");
    ASSERT_EQ(::unlink(dir.file("con").c_str()), 0);
  }
  Peer peer(http_exchange(http_reply("200 OK", "SECRETDATA"), "GET /con HTTP/1.0"));
  RunResult r = run({"http", "get", "HOSTFILE(http://" + peer.address() + "/con)", "LOCALFILE(*)"});
  expect_played(peer);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out.find("SECRETDATA"), std::string::npos) << r.out;
  EXPECT_EQ(dir.read("con"), "SECRETDATA");
}

}  // namespace
}  // namespace brimlet
