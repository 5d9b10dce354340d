// The scripted peer itself: what goes against its script must show in its
// errors, or every case that plays on it could pass by mistake.
#include "harness/peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "harness/harness.h"

namespace brimlet::test {
namespace {

// A client that says `lines` in turn, reading one reply line before each.
void client(int port, const std::vector<std::string>& lines, bool read_first = true) {
  Conn c(connect_loopback(port));
  ASSERT_TRUE(c.valid());
  std::string reply;
  for (const std::string& line : lines) {
    if (read_first) {
      ASSERT_TRUE(c.read_line(reply, 5000));
    }
    ASSERT_TRUE(c.send(line));
  }
}

struct PeerCheck {
  const char* name;
  std::string script;
  std::function<void(int port)> client;
  std::string error;  // the one error expected ("" : none)
};

void PrintTo(const PeerCheck& c, std::ostream* os) { *os << c.name; }

class PeerErrors : public ::testing::TestWithParam<PeerCheck> {};

TEST_P(PeerErrors, ShowWhatWentAgainstTheScript) {
  const PeerCheck& c = GetParam();
  Peer peer(c.script, 3000);
  c.client(peer.port());
  peer.finish();
  const std::vector<std::string> errors = peer.errors();
  if (c.error.empty()) {
    EXPECT_TRUE(errors.empty()) << errors.front();
  } else {
    std::string all;
    for (const auto& e : errors) all += e + "\n";
    ASSERT_EQ(errors.size(), 1u) << (errors.empty() ? "no error" : all);
    EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
  }
}

const std::string kLogon = "S: 220 hi\nC: user a\nR: 331 pw\n";

INSTANTIATE_TEST_SUITE_P(
    Scripts, PeerErrors,
    ::testing::Values(
        PeerCheck{"LinesAsScripted", kLogon, [](int p) { client(p, {"user a\r\n"}); }, ""},
        PeerCheck{"AnotherLine", kLogon, [](int p) { client(p, {"user b\r\n"}); },
                  "expected \"user a\", got \"user b\""},
        PeerCheck{"LineWithoutCrLf", kLogon, [](int p) { client(p, {"user a\n"}); }, "line without CR LF"},
        PeerCheck{"LineAfterTheScript", kLogon, [](int p) { client(p, {"user a\r\n", "more\r\n"}); },
                  "unexpected line: more"},
        PeerCheck{"ConnectionBeyondTheScript", "R: hi\n",
                  [](int p) {
                    client(p, {});
                    client(p, {});
                  },
                  "a connection beyond the script"},
        PeerCheck{"ConnectionThatNeverCame", "R: hi\nA: accept\nR: again\n", [](int p) { client(p, {}); },
                  "connection 2 never came"},
        PeerCheck{"ConnectionThatMustNotCome", "N: 5000", [](int p) { client(p, {}, false); },
                  "a connection came, none was expected"},
        PeerCheck{"ClientThatSpeaksBeforeItsReply", "R: 220-a\nI: 300\nR: 220 b\nC: go\n",
                  [](int p) {
                    Conn c(connect_loopback(p));
                    ASSERT_TRUE(c.send("go\r\n"));
                    std::string line;
                    ASSERT_TRUE(c.read_line(line) && c.read_line(line));
                  },
                  "the client spoke before its reply: go"},
        PeerCheck{"ClientThatWaits", "R: 220-a\nI: 300\nR: 220 b\nC: go\n",
                  [](int p) {
                    Conn c(connect_loopback(p));
                    std::string line;
                    ASSERT_TRUE(c.read_line(line) && c.read_line(line));
                    ASSERT_TRUE(c.send("go\r\n"));
                  },
                  ""}),
    [](const ::testing::TestParamInfo<PeerCheck>& p) { return std::string(p.param.name); });

// A pause ends when the client goes: a stalled reply holds no test.
TEST(Peer, PauseEndsWhenTheClientCloses) {
  Peer peer("R: hi\nW: 20000\nR: never\n");
  const auto start = std::chrono::steady_clock::now();
  client(peer.port(), {});
  expect_played(peer);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// With `repeat`, every further connection meets the last part again.
TEST(Peer, RepeatPlaysTheLastPartAgain) {
  Peer peer("S: hi\nC: one\n", PeerOptions{.repeat = true});
  for (int i = 0; i < 3; ++i) client(peer.port(), {"one\r\n"});
  expect_played(peer);
  EXPECT_EQ(peer.connections(), 3);
  EXPECT_EQ(peer.received(), (std::vector<std::string>{"one", "one", "one"}));
}

// Requests and message texts are kept as they came.
TEST(Peer, KeepsRequestsAndMessages) {
  Peer peer("Q: GET / HTTP/1.0\nM:\nB: done\\r\\n\n");
  client(peer.port(), {"GET / HTTP/1.0\r\nHost: x\r\n\r\n", "a\r\n..b\n.\r\n"}, false);
  expect_played(peer);
  EXPECT_EQ(peer.requests(), std::vector<std::string>{"GET / HTTP/1.0\r\nHost: x\r\n\r\n"});
  EXPECT_EQ(peer.messages(), std::vector<std::string>{"a\r\n..b\n"});
  EXPECT_EQ(peer.received(), std::vector<std::string>{"GET / HTTP/1.0"});
}

}  // namespace
}  // namespace brimlet::test
