// RETRIES, RETRYWAIT, CONNECTTIMEOUT and TIMEOUT through the real program,
// its waits scaled: how many attempts, in which order, with pauses that
// grow between generous bounds, and the profile's defaults.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "harness/harness.h"
#include "harness/peer.h"
#include "http/http_script.h"

namespace brimlet {
namespace {

using Clock = std::chrono::steady_clock;
using test::http_exchange;
using test::http_reply;
using test::Peer;
using test::PeerOptions;

class Retries : public ::testing::Test {
 protected:
  test::RunResult run(std::vector<std::string> args, const std::string& scale = "0.1") {
    args.insert(args.begin(), "--time-scale=" + scale);
    test::RunOptions options;
    options.cwd = dir.path();
    options.stderr_terminal = terminal;
    return test::run_program(program, args, options);
  }
  bool terminal = false;
  test::ScratchDir dir;
  std::string program = dir.install_program(true);
};

// How often `what` stands in `text`.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A port that refuses every connection for as long as this lives: bound,
// never listening, so no other test's server can be given it meanwhile.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Every connection taken and closed at once, with the time it came: each
// is a download that failed.
TEST_F(Retries, HttpDownloadPausesBackOff) {
  test::Listener listener;
  std::vector<Clock::time_point> came;
  std::atomic<bool> done{false};
  std::thread server([&] {
    // Bounded: 15 s at most, and over once the program has ended.
    for (int waited = 0; waited < 15000 && !done; waited += 100) {
      int fd = listener.accept_one(100);
      if (fd < 0) continue;
      came.push_back(Clock::now());
      ::close(fd);
    }
  });
  // RETRYWAIT 1 s at scale 0.1: pauses of 50-100, 100-200 and 200-400 ms.
  auto r = run({"http", "get", "hf(http://127.0.0.1:" + std::to_string(listener.port()) + "/a)", "lf(a)",
                "RETRIES(3)", "RETRYWAIT(1)"});
  done = true;
  server.join();
  EXPECT_EQ(r.exit_code, 110) << r.out;
  EXPECT_NE(r.out.find("Host closed the connection before the whole response arrived."), std::string::npos)
      << r.out;
  ASSERT_EQ(came.size(), 4u) << "the first try and three retries";
  std::vector<double> gaps;
  for (std::size_t i = 1; i < came.size(); ++i) gaps.push_back(ms_between(came[i - 1], came[i]));
  const double low[] = {50, 100, 200}, high[] = {100, 200, 400};
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    EXPECT_GE(gaps[i], low[i] - 5) << "pause " << i + 1;
    EXPECT_LE(gaps[i], high[i] + 1500) << "pause " << i + 1;
  }
  EXPECT_GT(gaps[2], gaps[0]) << "the pauses grow";
  EXPECT_FALSE(dir.exists("a"));
}

// Without RETRIES the design's three downloads; with RETRIES(0) one.
TEST_F(Retries, HttpCountsOfAttempts) {
  const std::string cut = "Q:\nX: close\n";
  {
    Peer peer(cut, PeerOptions{.repeat = true});
    auto r = run({"http", "get", "hf(http://" + peer.address() + "/a)", "lf(a)"});
    peer.finish();
    EXPECT_EQ(r.exit_code, 110);
    EXPECT_EQ(peer.connections(), 3);
  }
  {
    Peer peer(cut, PeerOptions{.repeat = true});
    auto r = run({"http", "get", "hf(http://" + peer.address() + "/a)", "lf(a)", "RETRY=0"});
    peer.finish();
    EXPECT_EQ(r.exit_code, 110);
    EXPECT_EQ(peer.connections(), 1);
  }
  // Connection attempts take from the same count: RETRIES(2) is three
  // attempts in all, not three of three.
  terminal = true;
  const RefusingPort refusing;
  auto r = run({"http", "get", "hf(http://127.0.0.1:" + std::to_string(refusing.port()) + "/a)", "lf(a)",
                "RETRIES(2)", "RETRYWAIT(0)"});
  EXPECT_EQ(r.exit_code, 50);
  EXPECT_EQ(count_of(r.err, "Connect Error..."), 3u) << r.err;
  EXPECT_EQ(count_of(r.err, "Re-Trying Connection..."), 2u) << "no pause after the last attempt";
  EXPECT_NE(r.out.find("A connection to the HTTP server could not be established."), std::string::npos);
}

// 503 and 429 are asked again with RETRIES, after their Retry-After; a
// Retry-After beyond ten minutes waits ten minutes. Without RETRIES the
// status is the answer, as designed.
TEST_F(Retries, HttpRetryAfterIsHonouredAndCapped) {
  const std::string busy = http_reply("503 Service Unavailable", "busy", "Retry-After: 2\r\n");
  const std::string slow = http_reply("429 Too Many Requests", "slow", "Retry-After: 100000\r\n");
  const std::string ok = http_reply("200 OK", "content");
  {
    Peer peer(http_exchange(busy) + "A: accept\n" + http_exchange(ok));
    const auto start = Clock::now();
    auto r = run({"http", "get", "hf(http://" + peer.address() + "/a)", "lf(a)", "RETRIES(1)"});
    const double took = ms_between(start, Clock::now());
    peer.finish();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(dir.read("a"), "content") << "the error page never reaches the file";
    EXPECT_GE(took, 200) << "Retry-After: 2 at scale 0.1";
    EXPECT_TRUE(peer.errors().empty());
  }
  {
    // At scale 0.001 ten minutes are 600 ms, 100000 s would be 100 s.
    Peer peer(http_exchange(slow) + "A: accept\n" + http_exchange(ok));
    const auto start = Clock::now();
    auto r = run({"http", "get", "hf(http://" + peer.address() + "/b)", "lf(b)", "RETRIES(1)"}, "0.001");
    const double took = ms_between(start, Clock::now());
    peer.finish();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_GE(took, 600);
    EXPECT_LT(took, 20000);
  }
  {
    Peer peer(http_exchange(busy));
    auto r = run({"http", "get", "hf(http://" + peer.address() + "/c)", "lf(c)"});
    peer.finish();
    EXPECT_EQ(r.exit_code, 503 % 256);
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_FALSE(dir.exists("c"));
  }
  {
    // A 404 is final even with RETRIES.
    Peer peer(http_exchange(http_reply("404 Not Found", "no")));
    auto r = run({"http", "get", "hf(http://" + peer.address() + "/d)", "lf(d)", "RETRIES(5)"});
    peer.finish();
    EXPECT_EQ(r.exit_code, 404 % 256);
    EXPECT_EQ(peer.connections(), 1);
  }
}

// TIMEOUT replaces the silence a server is allowed, and the console line
// names it; the short waits keep their lengths.
TEST_F(Retries, TimeoutIsTheLongestSilence) {
  Peer peer("H: 8000\n");
  const auto start = Clock::now();
  auto r = run({"ftp", "get", "host(" + peer.address() + ")", "user(u)", "pw(p)", "hf(a)", "lf(a)", "TIMEOUT(2)"});
  const double took = ms_between(start, Clock::now());
  peer.finish();
  EXPECT_NE(r.out.find("Host timeout.  No response was received in allotted timeframe (2) seconds."),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.exit_code, 0);
  EXPECT_LT(took, 4000) << "200 ms of silence at scale 0.1, not the designed 6 s";

  // HTTP: a silent server with TIMEOUT(1) and no retries.
  Peer http("Q:\nH: 8000\n");
  const auto http_start = Clock::now();
  r = run({"http", "get", "hf(http://" + http.address() + "/a)", "lf(a)", "TIMEOUT(1)", "RETRIES(0)"});
  const double http_took = ms_between(http_start, Clock::now());
  http.finish();
  EXPECT_EQ(r.exit_code, 110);
  EXPECT_NE(r.out.find("Host is not responding."), std::string::npos) << r.out;
  EXPECT_LT(http_took, 4000);
}

// FTP (and every control connection) makes RETRIES + 1 attempts.
TEST_F(Retries, ControlConnectionAttempts) {
  terminal = true;
  const RefusingPort refusing;
  const std::string host = "host(127.0.0.1:" + std::to_string(refusing.port()) + ")";
  struct Case {
    std::vector<std::string> extra;
    std::size_t errors;
    std::size_t retrying;
  } cases[] = {
      {{}, 3, 3},  // the design's, with its line after the last attempt too
      {{"RETRIES(0)"}, 1, 0},
      {{"RETRIES(4)", "RETRYWAIT(0.01)"}, 5, 4},
      {{"CONNECTTIMEOUT(5)", "RETRIES(1)"}, 2, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"ftp", "get", host, "user(u)", "pw(p)", "hf(a)", "lf(a)"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 50) << r.out;
    EXPECT_EQ(count_of(r.err, "Connect Error..."), c.errors) << r.err;
    EXPECT_EQ(count_of(r.err, "Re-Trying Connection..."), c.retrying) << r.err;
  }
  auto r = run({"email", "mw", host, "user(u)", "pw(p)", "RETRIES(1)"});
  EXPECT_EQ(count_of(r.err, "Connect Error..."), 2u) << r.err;
}

// A listener whose queue is full: a connection attempt to it is never
// answered, so only the attempt's limit ends it.
class FullQueue {
 public:
  FullQueue() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return;
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 3; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~FullQueue() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// CONNECTTIMEOUT limits each attempt: two attempts of 200 ms (scale 0.1),
// where the design's 45 s would be 4.5 s each.
TEST_F(Retries, ConnectTimeoutLimitsEachAttempt) {
  FullQueue full;
  ASSERT_NE(full.port(), 0);
  const auto start = Clock::now();
  auto r = run({"ftp", "get", "host(127.0.0.1:" + std::to_string(full.port()) + ")", "user(u)", "pw(p)", "hf(a)",
                "lf(a)", "CONNECTTIMEOUT(2)", "RETRIES(1)", "RETRYWAIT(0)"});
  const double took = ms_between(start, Clock::now());
  EXPECT_EQ(r.exit_code, 50);
  EXPECT_NE(r.out.find("Could not connect to host [127.0.0.1]"), std::string::npos) << r.out;
  EXPECT_GE(took, 400);
  EXPECT_LT(took, 4000);
}

// Bad values are refused before anything connects; DEFINE stores checked
// defaults that the keyword overrides.
TEST_F(Retries, ValuesAndProfileDefaults) {
  const RefusingPort refusing;
  const std::string host = "host(127.0.0.1:" + std::to_string(refusing.port()) + ")";
  struct Bad {
    const char* arg;
    const char* said;
  } bad[] = {
      {"RETRIES(101)", "Invalid value for RETRIES (101): a number from 0 to 100."},
      {"RETRIES(-1)", "Invalid value for RETRIES (-1): a number from 0 to 100."},
      {"RETRYWAIT(3601)", "Invalid value for RETRYWAIT (3601): seconds from 0 to 3600."},
      {"TIMEOUT(0)", "Invalid value for TIMEOUT (0): seconds from 0.001 to 86400."},
      {"CONNECTTIMEOUT(1.2345)", "Invalid value for CONNECTTIMEOUT (1.2345): seconds from 0.001 to 86400."},
      {"TIMEOUT(soon)", "Invalid value for TIMEOUT (soon): seconds from 0.001 to 86400."},
  };
  for (const Bad& b : bad) {
    auto r = run({"ftp", "get", host, "user(u)", "pw(p)", "hf(a)", "lf(a)", b.arg});
    EXPECT_EQ(r.exit_code, 5) << b.arg;
    EXPECT_NE(r.out.find(b.said), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Connecting"), std::string::npos);
  }
  auto d = run({"define", "RETRIES", "101"});
  EXPECT_EQ(d.exit_code, 5);
  EXPECT_NE(d.out.find("Invalid value for RETRIES (101): a number from 0 to 100."), std::string::npos) << d.out;
  d = run({"define", "RETRIES", "0"});
  ASSERT_EQ(d.exit_code, 0) << d.out;
  EXPECT_NE(dir.read("brimlet.ini").find("Retries=0"), std::string::npos);
  d = run({"define", "TIMEOUT", "120"});
  ASSERT_EQ(d.exit_code, 0) << d.out;

  terminal = true;
  auto r = run({"ftp", "get", host, "user(u)", "pw(p)", "hf(a)", "lf(a)"});
  EXPECT_EQ(count_of(r.err, "Connect Error..."), 1u) << "the profile's RETRIES(0)";
  r = run({"ftp", "get", host, "user(u)", "pw(p)", "hf(a)", "lf(a)", "RETRIES(1)", "RETRYWAIT(0)"});
  EXPECT_EQ(count_of(r.err, "Connect Error..."), 2u) << "the keyword wins";
}

}  // namespace
}  // namespace brimlet
