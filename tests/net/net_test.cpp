// The connection type and connecting against real loopback sockets, with
// the waits scaled down.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "harness/harness.h"
#include "net/bulk_path.h"
#include "net/connect.h"
#include "net/connection.h"
#include "net/dialogue.h"
#include "net/limits.h"
#include "support/messages.h"
#include "support/trace.h"

namespace brimlet {
namespace {

using test::Conn;
using test::Listener;
using test::ScratchDir;
using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Scales the program's waits while it lives. The destructor sets 1.0 rather than the former value,
// so two of these must not be nested.
struct ScaledTime {
  explicit ScaledTime(double s) { set_time_scale(s); }
  ~ScaledTime() { set_time_scale(1.0); }
};

// A connected pair: `client` is ours, `server` plays the peer.
struct Pair {
  Listener listener;
  Connection client;
  Conn server;
  explicit Pair(std::size_t buffer = Connection::kDefaultBuffer) {
    client = Connection(UniqueFd(test::connect_loopback(listener.port())), buffer);
    server = Conn(listener.accept_one(2000));
  }
};

// Feeds `data` one byte at a time to a connection, so every reader meets a
// split at every position.
struct BytePair {
  // fds[0] goes to client through UniqueFd; fds[1] stays with this struct, and the feeder thread
  // writes to it until the destructor closes it.
  int fds[2] = {-1, -1};
  Connection client;
  explicit BytePair(const std::string& data) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client = Connection(UniqueFd(fds[0]));
    // data is captured by copy because the thread outlives the constructor's argument, and this by
    // pointer, so a BytePair must stay where it was built.
    feeder = std::thread([this, data] {
      for (char c : data) {
        // MSG_NOSIGNAL turns a closed reader into an error return; without it SIGPIPE would end
        // the whole test program.
        if (::send(fds[1], &c, 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  ~BytePair() {
    // Join before the close: the feeder may still be sending on fds[1], and a thread destroyed
    // unjoined would end the program.
    feeder.join();
    ::close(fds[1]);
  }
  std::thread feeder;
};

TEST(ReadLine, LineEndsAndLimits) {
  Pair p;
  std::string long_line(2000, 'x');
  p.server.send("220 ready\r\n" "plain\n" "\r\n" + long_line + "\nnext\r\n" + std::string(1023, 'y') + "\r\n", true);
  std::string line;
  // Either line end closes a line, and an empty line counts. Of the 2000 x only the first 1023 are
  // returned; the other 977 are dropped, for the following call gives "next". A line of exactly
  // 1023 comes back whole.
  for (const std::string& want : {std::string("220 ready"), std::string("plain"), std::string(),
                                  std::string(1023, 'x'), std::string("next"), std::string(1023, 'y')}) {
    ASSERT_EQ(p.client.read_line(line, 2000), LineResult::line);
    EXPECT_EQ(line, want);
  }
}

TEST(ReadLine, SplitAtEveryByte) {
  BytePair p("first\r\n250-multi\r\n text line\r\n250 done\r\nrest");
  std::string line;
  ASSERT_EQ(p.client.read_line(line, 5000), LineResult::line);
  EXPECT_EQ(line, "first");
  // The same connection serves read_line, the dialogue and read_some in turn, so bytes received
  // beyond one reader's line or reply must remain for the next; the final check on rest shows
  // nothing was swallowed.
  Reply reply = Dialogue(p.client, ReplyRule::coded).expect(ReplyLimits::each(5000));
  ASSERT_TRUE(reply.whole());
  EXPECT_EQ(reply.last(), "250 done");
  EXPECT_EQ(reply.code, 250);
  EXPECT_EQ(reply.lines, (std::vector<std::string>{"250-multi", " text line", "250 done"}));
  std::string rest;
  char buf[16];
  while (rest.size() < 4) {
    std::size_t got = 0;
    ASSERT_EQ(p.client.read_some(buf, sizeof buf, 5000, got), NetStatus::ok);
    rest.append(buf, got);
  }
  EXPECT_EQ(rest, "rest");
}

TEST(ReadReply, TextLinesInBetweenAndBareCodeClosing) {
  Pair p;
  p.server.send("150-Opening\r\n150x not the end\r\n226 other code\r\n150 go\r\n"
                "211-Features\r\n MDTM\r\n211\r\n");
  // Only the opening code followed by a blank, or standing alone, ends a reply. 150x has the wrong
  // fourth character and 226 is another code, so both are inner lines and "150 go" is the fourth
  // and last.
  Dialogue ftp(p.client, ReplyRule::coded);
  Reply reply = ftp.expect(ReplyLimits::each(2000));
  ASSERT_TRUE(reply.whole());
  EXPECT_EQ(reply.last(), "150 go");
  EXPECT_EQ(reply.lines.size(), 4u);
  reply = ftp.expect(ReplyLimits::each(2000));
  ASSERT_TRUE(reply.whole());
  EXPECT_EQ(reply.last(), "211");
}

TEST(ReadReply, PartialReplyTellsHowFarItGot) {
  ScaledTime scale(0.01);
  Pair p;
  p.server.send("220-Welcome\r\n");
  ReplyLimits limits = ReplyLimits::each(300);
  // The first line gets its own longer wait, so the time-out comes from the silence after it; the
  // lines received by then stay in the reply.
  limits.first_ms = 2000;
  auto start = Clock::now();
  const Reply reply = Dialogue(p.client, ReplyRule::coded).expect(limits);
  EXPECT_EQ(reply.status, ReplyStatus::timed_out);
  EXPECT_LT(elapsed_ms(start), 2000);
  EXPECT_EQ(reply.lines, std::vector<std::string>{"220-Welcome"});
}

TEST(Dialogue, EachRuleEndsItsReplyAndLeavesWhatFollows) {
  struct Case {
    ReplyRule rule;
    std::string wire;
    std::vector<std::string> lines;
    int code;
  };
  // The lines kept differ by rule. dot_body takes one dot off a stuffed line and drops the final
  // dot; header_block drops the empty line that ends it; dashed ends at the first line without a
  // leading dash and keeps it. A code is filled in only under coded, where letters such as abc
  // still close their own reply but give code 0.
  const Case cases[] = {
      {ReplyRule::coded, "220 ready\r\n", {"220 ready"}, 220},
      {ReplyRule::coded, "211-Features\r\n MDTM\r\n211-not the end\r\n211 End\r\n",
       {"211-Features", " MDTM", "211-not the end", "211 End"}, 211},
      {ReplyRule::coded, "abc-x\r\nabc y\r\n", {"abc-x", "abc y"}, 0},
      {ReplyRule::status_line, "+OK 2 320\r\n", {"+OK 2 320"}, 0},
      {ReplyRule::dot_body, "1 abc\r\n..2 stuffed\r\n\r\n.\r\n", {"1 abc", ".2 stuffed", ""}, 0},
      {ReplyRule::dashed, "-proxy note\r\n-more\r\n331 go on\r\n", {"-proxy note", "-more", "331 go on"}, 0},
      {ReplyRule::header_block, "Server: x\r\nVia: y\r\n\r\n", {"Server: x", "Via: y"}, 0},
  };
  for (const Case& c : cases) {
    Pair p;
    p.server.send(c.wire + "NEXT\r\n", true);
    const Reply reply = Dialogue(p.client, c.rule).expect(ReplyLimits::each(2000));
    EXPECT_TRUE(reply.whole()) << c.wire;
    EXPECT_EQ(reply.lines, c.lines) << c.wire;
    EXPECT_EQ(reply.code, c.code) << c.wire;
    std::string line;
    ASSERT_EQ(p.client.read_line(line, 2000), LineResult::line);
    EXPECT_EQ(line, "NEXT") << c.wire;
  }
}

TEST(Dialogue, ABodyGoesToItsSinkAndIsNotKept) {
  Pair p;
  p.server.send("a\r\n.b\r\n.\r\n");
  std::vector<std::string> seen;
  // The rule passed to expect replaces the dialogue's own status_line for this one reply. The sink
  // gets each line with its stuffing removed, and as a view, so it is copied into a string.
  const Reply reply = Dialogue(p.client, ReplyRule::status_line)
                          .expect(ReplyRule::dot_body, ReplyLimits::each(2000),
                                  [&](std::string_view line) { seen.emplace_back(line); });
  EXPECT_TRUE(reply.whole());
  EXPECT_TRUE(reply.lines.empty());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(Dialogue, RepliesBeyondTheirBoundsAreTooLong) {
  auto lines = [](std::size_t n, const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += text + "\r\n";
    return out;
  };
  struct Case {
    const char* what;
    ReplyRule rule;
    std::string wire;
    std::size_t max_lines;
    std::size_t max_bytes;
    ReplyStatus want;
  };
  // With lim - 1 inner lines the closing one makes exactly lim, which is whole; lim inner lines
  // make one too many.
  const std::size_t lim = Connection::kReplyLineLimit;
  // In the byte rows, the texts 250-abc and 250 x are 7 + 5 = 12 bytes, 16 with their line ends,
  // and fit a bound of 16. 250-abcdefgh and 250 x are 12 + 5 = 17 even without line ends, so they
  // exceed it. In the body rows the closing dot is not counted against the 2 lines.
  const Case cases[] = {
      {"all the lines a reply holds", ReplyRule::coded, lines(lim - 1, "250-x") + "250 end\r\n", lim, SIZE_MAX,
       ReplyStatus::whole},
      {"one line more", ReplyRule::coded, lines(lim, "250-x") + "250 end\r\n", lim, SIZE_MAX, ReplyStatus::too_long},
      {"a body at its bound, then its end line", ReplyRule::dot_body, "a\r\nb\r\n.\r\n", 2, SIZE_MAX,
       ReplyStatus::whole},
      {"a body one line over", ReplyRule::dot_body, "a\r\nb\r\nc\r\n.\r\n", 2, SIZE_MAX, ReplyStatus::too_long},
      {"bytes within the bound", ReplyRule::coded, "250-abc\r\n250 x\r\n", lim, 16, ReplyStatus::whole},
      {"bytes beyond it", ReplyRule::coded, "250-abcdefgh\r\n250 x\r\n", lim, 16, ReplyStatus::too_long},
  };
  for (const Case& c : cases) {
    Pair p;
    p.server.send(c.wire);
    ReplyLimits limits = ReplyLimits::each(5000);
    limits.max_lines = c.max_lines;
    limits.max_bytes = c.max_bytes;
    EXPECT_EQ(Dialogue(p.client, c.rule).expect(limits).status, c.want) << c.what;
  }
}

TEST(Dialogue, ALineLateIsTimedOutAReplyLateIsTooSlow) {
  Pair p;
  p.server.send("220-a\r\n");
  ReplyLimits each_line = ReplyLimits::each(200);
  each_line.first_ms = 5000;
  auto start = Clock::now();
  EXPECT_EQ(Dialogue(p.client, ReplyRule::coded).expect(each_line).status, ReplyStatus::timed_out);
  p.server.send("220-b\r\n");
  ReplyLimits overall = ReplyLimits::each(5000);
  // Each line may now take 5000 ms but the whole reply only 300, so the overall bound ends it,
  // with a status of its own.
  overall.total_ms = 300;
  const Reply reply = Dialogue(p.client, ReplyRule::coded).expect(overall);
  EXPECT_EQ(reply.status, ReplyStatus::too_slow);
  EXPECT_EQ(reply.lines, std::vector<std::string>{"220-b"});
  EXPECT_LT(elapsed_ms(start), 4000);
}

TEST(Dialogue, CommandsSentTogetherAreAnsweredInOrder) {
  Pair p;
  Dialogue pop3(p.client, ReplyRule::status_line);
  const std::vector<std::string> commands{"LIST 1", "RETR 1", "dele 1"};
  ASSERT_EQ(pop3.send(commands, 2000), NetStatus::ok);
  // A batch holding a line break goes nowhere, not even in part.
  EXPECT_EQ(pop3.send(std::vector<std::string>{"NOOP", "RETR 2\r\nDELE 3"}, 2000), NetStatus::failed);
  EXPECT_EQ(pop3.exchange("DELE 4\nDELE 5", ReplyLimits::each(2000)).status, ReplyStatus::not_sent);
  std::string line;
  for (const std::string& want : commands) {
    ASSERT_TRUE(p.server.read_line(line, 2000));
    EXPECT_EQ(line, want);
  }
  p.server.send("+OK 1 120\r\n+OK 120 octets\r\n-ERR no\r\n");
  for (const char* want : {"+OK 1 120", "+OK 120 octets", "-ERR no"}) {
    const Reply reply = pop3.expect(ReplyLimits::each(2000));
    EXPECT_TRUE(reply.whole());
    EXPECT_EQ(reply.first(), want);
  }
  // The server has read the three good commands; a fourth line within 100 ms would mean part of a
  // refused one, such as NOOP, had been sent.
  EXPECT_FALSE(p.server.read_line(line, 100));  // nothing else went out
}

TEST(Dialogue, RepliesAreJudgedByTheirPrefixes) {
  Reply reply;
  reply.lines = {"251 will forward"};
  // The argument is a list of prefixes parted by blanks, and one match is enough: 251 matches the
  // second. Letters match in either case, as +ok against +OK shows, and a reply without lines
  // matches nothing.
  EXPECT_TRUE(reply.is("250 251"));
  EXPECT_TRUE(reply.is("2"));
  EXPECT_FALSE(reply.is("250"));
  reply.lines = {"+ok"};
  EXPECT_TRUE(reply.is("+OK"));
  EXPECT_FALSE(Reply{}.is("2"));
}

TEST(Dialogue, ATableRunsStateByStateUntilItsFirstFailure) {
  enum class S { a, b, c, done };
  // Each row begins with its own state and ends with the state that follows; the number before
  // that is the row's failure value.
  static constexpr DialogueStep<S> table[] = {
      {S::a, "A", "2", 70, S::b},
      {S::b, "B", "2", 71, S::c},
      {S::c, "C", "2", 72, S::done},
  };
  std::string spoken;
  EXPECT_EQ(run_dialogue(table, S::a, S::done, [&](const DialogueStep<S>& step) {
              spoken += step.name;
              return 0;
            }),
            0);
  EXPECT_EQ(spoken, "ABC");
  spoken.clear();
  // A result other than 0 stops the run and becomes its result: state b returns its own 71, so C
  // is never spoken.
  EXPECT_EQ(run_dialogue(table, S::a, S::done, [&](const DialogueStep<S>& step) {
              spoken += step.name;
              return step.state == S::b ? step.failure : 0;
            }),
            71);
  EXPECT_EQ(spoken, "AB");
}

TEST(Buffer, BytesAfterTheLastLineGoToTheNextReader) {
  Pair p;
  // A POP3 reply and the start of its message arrive in one piece.
  p.server.send("+OK 12 octets\r\nSubject: x\r\n\r\nbody\r\n.\r\n+OK bye\r\n");
  // Waiting lets the whole text lie in the socket, so that read_line is likely to pull the
  // message's start into the buffer along with the reply.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string line;
  ASSERT_EQ(p.client.read_line(line, 2000), LineResult::line);
  EXPECT_EQ(line, "+OK 12 octets");
  std::string body;
  while (body.find("\r\n.\r\n") == std::string::npos) {
    if (p.client.buffered() == 0) {
      ASSERT_EQ(p.client.fill(2000), NetStatus::ok);
    }
    std::string_view view = p.client.buffered_view();
    std::size_t end = view.find("\r\n.\r\n");
    // The end mark is 5 bytes long, and the take stops right behind it; taking the whole view
    // would swallow +OK bye, which belongs to the next reader.
    std::size_t take = end == std::string_view::npos ? view.size() : end + 5;
    body.append(view.substr(0, take));
    p.client.consume(take);
  }
  EXPECT_EQ(body, "Subject: x\r\n\r\nbody\r\n.\r\n");
  ASSERT_EQ(p.client.read_line(line, 2000), LineResult::line);
  EXPECT_EQ(line, "+OK bye");
}

TEST(ReadLine, CloseMidLineEndsAtOnce) {
  Pair p;
  p.server.send("220 no line end");
  p.server.close();
  std::string line;
  auto start = Clock::now();
  // The unfinished text is reported as closed, not as a line, and well before the 20 seconds
  // allowed. A later read_some also says closed rather than handing the text out.
  EXPECT_EQ(p.client.read_line(line, 20000), LineResult::closed);
  EXPECT_LT(elapsed_ms(start), 5000);
  char buf[8];
  std::size_t got = 0;
  EXPECT_EQ(p.client.read_some(buf, sizeof buf, 20000, got), NetStatus::closed);
}

TEST(Write, PeerThatStopsReadingEndsAtTheLimit) {
  Pair p;
  const std::string block(64 << 20, 'z');  // far beyond every socket buffer
  auto start = Clock::now();
  // The server never reads, so the socket buffers fill and the write can make no more progress;
  // write_all must then give up after its 300 ms instead of blocking.
  EXPECT_EQ(p.client.write_all(block, 300), NetStatus::timed_out);
  EXPECT_LT(elapsed_ms(start), 5000);
}

TEST(Write, CommandsEndWithCrLfAndLineBreaksAreNeverSent) {
  Pair p;
  EXPECT_EQ(p.client.send_command("USER anna", 2000), NetStatus::ok);
  // The whole command is refused, not cut at the break; otherwise DELE b would reach the server as
  // a command of its own.
  EXPECT_EQ(p.client.send_command("RETR a\r\nDELE b", 2000), NetStatus::failed);
  EXPECT_EQ(p.client.send_command("NOOP", 2000), NetStatus::ok);
  p.client.close();
  EXPECT_EQ(p.server.read_all(2000), "USER anna\r\nNOOP\r\n");
}

TEST(WaitReply, TimeOutReportsOnTheConsole) {
  ScaledTime scale(0.005);
  Pair p;
  testing::internal::CaptureStdout();
  // At a scale of 0.005 the 60000 ms become 300 ms. The message written later takes its 60 as
  // given, unscaled.
  const Reply reply = Dialogue(p.client, ReplyRule::status_line).expect(ReplyLimits::each(scaled_ms(60000)));
  EXPECT_EQ(reply.status, ReplyStatus::timed_out);
  EXPECT_TRUE(reply.first().empty());
  // The engine itself is silent; the clients tell the time-out this way.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::CaptureStdout();
  write_reply_timeout(60);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nHost timeout.  No response was received in allotted timeframe (60) seconds.\n");
}

TEST(Connect, RefusedUnresolvableAndConnected) {
  int free_port = test::refused_port();
  Connection c;
  EXPECT_EQ(connect_once("127.0.0.1", free_port, 2000, c), ConnectStatus::failed);
  // The invalid top-level domain is reserved and does not resolve. An address of five numbers also
  // counts as unresolved, while a refused port and port 0 are failures of the connection.
  EXPECT_EQ(connect_once("no-such-host.invalid", 21, 20000, c), ConnectStatus::unresolved);
  EXPECT_EQ(connect_once("1.2.3.4.5", 21, 2000, c), ConnectStatus::unresolved);
  EXPECT_EQ(connect_once("127.0.0.1", 0, 2000, c), ConnectStatus::failed);
  EXPECT_FALSE(c.is_open());

  Listener l;
  ASSERT_EQ(connect_once("127.0.0.1", l.port(), 2000, c), ConnectStatus::connected);
  EXPECT_TRUE(c.is_open());
  EXPECT_GE(l.accept_one(2000), 0);
  ASSERT_EQ(connect_once("localhost", l.port(), 20000, c), ConnectStatus::connected);
}

TEST(Connect, HandshakeThatNeverCompletesEndsAtTheLimit) {
  // A listener whose backlog is full drops further SYNs.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect whose SYN is dropped would otherwise hold the test here for
    // the kernel's own retry time.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Connection c;
  auto start = Clock::now();
  ConnectStatus s = connect_once("127.0.0.1", port, 450, c);
  long took = elapsed_ms(start);
  for (int f : fillers) ::close(f);
  ::close(lfd);
  if (s == ConnectStatus::connected) GTEST_SKIP() << "this kernel accepted beyond the backlog";
  EXPECT_EQ(s, ConnectStatus::failed);
  EXPECT_GE(took, 400);
  EXPECT_LT(took, 5000);
}

TEST(Connect, ThreeAttemptsWithProgressLinesAndNoneForAnUnknownName) {
  ScaledTime scale(0.01);
  int free_port = test::refused_port();
  std::vector<std::string> lines;
  auto progress = [&](const std::string& line) { lines.push_back(line); };
  Connection c;
  // The address dialled and the name shown are separate arguments. Each failed attempt gives two
  // lines, the last one included, so three attempts give six.
  EXPECT_EQ(connect_with_retries("127.0.0.1", free_port, "shown.example", progress, c), ConnectStatus::failed);
  std::vector<std::string> one = {"Connect Error...", "Re-Trying Connection...shown.example"};
  EXPECT_EQ(lines, (std::vector<std::string>{one[0], one[1], one[0], one[1], one[0], one[1]}));

  lines.clear();
  EXPECT_EQ(connect_with_retries("no-such-host.invalid", 21, "x", progress, c), ConnectStatus::unresolved);
  EXPECT_TRUE(lines.empty());

  Listener l;
  lines.clear();
  EXPECT_EQ(connect_with_retries("127.0.0.1", l.port(), "x", progress, c), ConnectStatus::connected);
  EXPECT_EQ(lines, std::vector<std::string>{"Connected."});
}

TEST(Listen, AcceptsAndTellsThePeer) {
  // The local address of a connected loopback socket, as FTP binds it.
  Listener any;
  int probe = test::connect_loopback(any.port());
  SocketAddress local = SocketAddress::local_of(probe);
  ::close(probe);
  UniqueFd l = listen_on(local);
  ASSERT_TRUE(l.valid());
  SocketAddress bound = SocketAddress::local_of(l.get());
  EXPECT_NE(bound.port(), 0);
  EXPECT_EQ(bound.host_text(), "127.0.0.1");
  SocketAddress peer;
  // accept_from returns at once with an invalid descriptor when no connection is waiting; a
  // blocking accept would hang here.
  EXPECT_FALSE(accept_from(l.get(), peer).valid());  // nobody yet
  int c = test::connect_loopback(bound.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  UniqueFd a = accept_from(l.get(), peer);
  EXPECT_TRUE(a.valid());
  EXPECT_TRUE(peer.same_host(local));
  ::close(c);
}

// Bytes of a pattern no shifted copy matches, so a lost, doubled or stale
// piece shows.
std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  // Without i / 4093 the pattern would repeat every 256 bytes, and a piece moved by 4096 would
  // look right. With seed 7, byte 0 is 7 and byte 4096 is 8, so such a shift shows.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed + i / 4093) & 0xff);
  return out;
}

// Receives into `fd` until the peer closes: spliced where the pipe allows,
// read and written otherwise, as the transfers do.
NetStatus receive_into(Connection& c, SplicePipe& pipe, int fd, int& local_error) {
  std::vector<char> block(64 * 1024);
  for (;;) {
    std::size_t got = 0;
    NetStatus s;
    // Checked on every round, as the answers can change midway: buffered bytes must be read out
    // before splicing starts, and a file that refuses the splice leaves the pipe not ready, which
    // sends the rest through the block.
    if (c.can_splice() && pipe.ready()) {
      s = c.splice_to(fd, pipe, 300 * 1024, 5000, got, local_error);
    } else {
      s = c.read_some(block.data(), block.size(), 5000, got);
      if (s == NetStatus::ok && ::write(fd, block.data(), got) != static_cast<ssize_t>(got)) return NetStatus::file_error;
    }
    // The peer's close is the normal end of the data, so it becomes ok; other outcomes are passed
    // on.
    if (s == NetStatus::closed) return NetStatus::ok;
    if (s != NetStatus::ok) return s;
  }
}

// Every byte reaches the file exactly once: a regular file takes the bytes
// inside the kernel; a file opened to append takes no splice, gets the
// bytes already in the pipe written, and the rest read as usual (a
// fall-back, counted and traced); bytes already in the connection's buffer
// go first.
TEST(Splice, EveryByteReachesTheFileOnce) {
  struct Case {
    const char* name;
    int flags;
    bool pipe_kept;
  };
  for (const Case& c : {Case{"regular", O_WRONLY | O_CREAT | O_TRUNC, true},
                        Case{"append", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, false}}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string body = pattern_bytes(3 * 1024 * 1024 + 17, 7);
    Pair p;
    // A second thread sends, since 3 MB may exceed what the socket buffers hold, and a send on
    // this thread would then wait for a reader that has not started. The first 1000 bytes share a
    // send with the head line, so that some can land in the connection's buffer.
    std::thread peer([&] {
      p.server.send("head\r\n" + body.substr(0, 1000));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      p.server.send(body.substr(1000));
      p.server.close();
    });
    std::string line;
    ASSERT_EQ(p.client.read_line(line, 5000), LineResult::line);
    EXPECT_EQ(line, "head");
    int fd = ::open(dir.file("out").c_str(), c.flags | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    SplicePipe pipe;
    int err = 0;
    // The counter runs for the whole process, so the test looks at its growth, not its value.
    const std::uint64_t before = copies_counted(CopyReason::file_refuses_splice);
    set_tracing(true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(receive_into(p.client, pipe, fd, err), NetStatus::ok) << err;
    const std::string trace = testing::internal::GetCapturedStderr();
    set_tracing(false);
    ::close(fd);
    peer.join();
    // EXPECT_TRUE with == keeps a failure from printing megabytes of both strings.
    EXPECT_TRUE(test::read_file(dir.file("out")) == body);
    EXPECT_EQ(pipe.ready(), c.pipe_kept);
    // Much of the body is copied after the refusal, yet it counts as one: the counter goes up per
    // transfer, not per block.
    EXPECT_EQ(copies_counted(CopyReason::file_refuses_splice) - before, c.pipe_kept ? 0u : 1u);
    EXPECT_EQ(trace, c.pipe_kept ? ""
                                 : "Trace: receiving from here on: fall-back, copied through the program (the file "
                                   "takes no splice)\n");
  }
}

// The one choice of a transfer's path: the kernel's unless the caller needs
// the bytes or the system gives no pipe; each copy is counted with its
// reason and traced in one whole line, and the run's tally says how many
// were fall-backs.
TEST(BulkPath, EachCopyIsCountedAndTracedWithItsReason) {
  Pair p;
  struct Case {
    std::optional<CopyReason> need;
    bool disabled;  // the pipe the system refused
    bool spliced;
    const char* line;
  };
  const Case cases[] = {
      {std::nullopt, false, true, "Trace: RETR a: spliced\n"},
      {CopyReason::converted, false, false, "Trace: RETR a: copied through the program (converted)\n"},
      {CopyReason::console, false, false, "Trace: RETR a: copied through the program (console)\n"},
      {std::nullopt, true, false, "Trace: RETR a: fall-back, copied through the program (no pipe)\n"},
  };
  for (const Case& c : cases) {
    SplicePipe pipe;
    if (c.disabled) pipe.disable();
    const CopyReason counted = c.need ? *c.need : CopyReason::no_pipe;
    const std::uint64_t before = copies_counted(counted);
    set_tracing(true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(choose_splice(p.client, pipe, c.need, "RETR a"), c.spliced) << c.line;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    set_tracing(false);
    EXPECT_EQ(copies_counted(counted) - before, c.spliced ? 0u : 1u) << c.line;
  }
  // Off: nothing said, still counted.
  SplicePipe pipe;
  pipe.disable();
  const std::uint64_t before = copies_counted(CopyReason::no_pipe);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(choose_splice(p.client, pipe, std::nullopt, "RETR a"));
  trace_copy_counts();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(copies_counted(CopyReason::no_pipe) - before, 1u);
  set_tracing(true);
  testing::internal::CaptureStderr();
  trace_copy_counts();
  const std::string tally = testing::internal::GetCapturedStderr();
  set_tracing(false);
  EXPECT_EQ(tally.rfind("Trace: fall-backs ", 0), 0u) << tally;
  EXPECT_NE(tally.find("no pipe "), std::string::npos) << tally;
  EXPECT_EQ(tally.back(), '\n');
}

// A file system that fills up mid-move: the failure says so, and the bytes
// already in the pipe never reach the next file given the same pipe.
TEST(Splice, FullFileLeavesNothingForTheNext) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.file("small"));
  if (::mount("tmpfs", dir.file("small").c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  struct Unmount {
    std::string path;
    // MNT_DETACH unmounts even while a file there is still open. The unmount object is declared
    // after dir, so it is destroyed first and the mount is gone when dir is destroyed.
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir.file("small")};
  // One pipe serves both transfers, outliving the first on purpose. The bodies use different
  // seeds, so bytes left over from the full file would show in the second.
  SplicePipe pipe;
  {
    Pair p;
    std::thread peer([&] {
      p.server.send(pattern_bytes(1024 * 1024, 1));
      p.server.close();
    });
    int fd = ::open(dir.file("small/full").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    int err = 0;
    EXPECT_EQ(receive_into(p.client, pipe, fd, err), NetStatus::file_error);
    EXPECT_EQ(err, ENOSPC);
    ::close(fd);
    peer.join();
  }
  const std::string second = pattern_bytes(200 * 1024, 2);
  Pair p;
  std::thread peer([&] {
    p.server.send(second);
    p.server.close();
  });
  int fd = ::open(dir.file("next").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  int err = 0;
  EXPECT_EQ(receive_into(p.client, pipe, fd, err), NetStatus::ok);
  ::close(fd);
  peer.join();
  EXPECT_TRUE(test::read_file(dir.file("next")) == second);
}

// A peer that falls silent: the move ends at its limit, nothing written.
// A FIFO left non-blocking whose reader drains it slowly: its full pipe
// is waited for, not taken for a failed file.
TEST(Splice, SlowNonBlockingFifoGetsEveryByte) {
  ScratchDir dir;
  const std::string path = dir.file("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  int in = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(in, 0);
  // The read end is opened first: opening a FIFO for writing with O_NONBLOCK fails while nobody
  // reads. Only the write end then stays non-blocking, as the reader is switched back to waiting
  // reads.
  int out = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(out, 0);
  ::fcntl(in, F_SETFL, 0);
  std::string drained;
  std::thread reader([&] {
    char chunk[16 * 1024];
    for (int i = 0; i < 100000; ++i) {
      ssize_t n = ::read(in, chunk, sizeof chunk);
      if (n <= 0) break;
      drained.append(chunk, static_cast<std::size_t>(n));
      // A pause of 2 ms after one read in eight keeps the reader behind, so that the FIFO can fill
      // up.
      if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const std::string body = pattern_bytes(2 * 1024 * 1024 + 5, 3);
  Pair p;
  std::thread peer([&] {
    p.server.send(body);
    p.server.close();
  });
  SplicePipe pipe;
  int err = 0;
  EXPECT_EQ(receive_into(p.client, pipe, out, err), NetStatus::ok) << err;
  ::close(out);
  peer.join();
  // The reader gets its end of file only when out, the sole write end, is closed; joining it
  // before that close would leave both sides waiting.
  reader.join();
  ::close(in);
  EXPECT_TRUE(drained == body) << drained.size();
}

TEST(Splice, SilenceEndsAtTheLimit) {
  ScratchDir dir;
  Pair p;
  int fd = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  SplicePipe pipe;
  ASSERT_TRUE(pipe.ready());
  std::size_t got = 0;
  int err = 0;
  auto start = Clock::now();
  EXPECT_EQ(p.client.splice_to(fd, pipe, 4096, 150, got, err), NetStatus::timed_out);
  long took = elapsed_ms(start);
  EXPECT_GE(took, 140);
  EXPECT_LT(took, 2000);
  EXPECT_EQ(got, 0u);
  ::close(fd);
}

}  // namespace
}  // namespace brimlet

namespace brimlet {
namespace {

// The design's pause never changes; a back-off doubles up to its cap, each
// pause drawn between half and all of its step.
TEST(RetryPolicy, PausesBackOffWithinTheirBounds) {
  const RetryPolicy design;
  for (int retry = 1; retry <= 5; ++retry) EXPECT_EQ(design.pause_before(retry), 500);
  RetryPolicy policy;
  policy.backoff = true;
  policy.pause_ms = 1000;
  for (int round = 0; round < 50; ++round) {
    for (int retry = 1; retry <= 12; ++retry) {
      // The step is 1000, 2000, 4000 and so on, doubled once per retry after the first until the
      // cap holds it: with the cap not yet reached, retry 3 has a step of 4000 and a pause from
      // 2000 to 4000.
      const long step = std::min(1000L << (retry - 1), static_cast<long>(RetryPolicy::kBackoffCap));
      const int pause = policy.pause_before(retry);
      EXPECT_GE(pause, step / 2) << retry;
      EXPECT_LE(pause, step) << retry;
    }
  }
  // A plain shift by 99 places would overflow, so the doubling has to stop at the cap.
  EXPECT_LE(policy.pause_before(100), RetryPolicy::kBackoffCap) << "no overflow far out";
  policy.pause_ms = 0;
  EXPECT_EQ(policy.pause_before(3), 0);
}

// CONNECTTIMEOUT and TIMEOUT replace their kinds of wait only.
TEST(WaitOverrides, ReplaceConnectAndSilenceWaits) {
  set_wait_overrides(2500, 7000);
  EXPECT_EQ(design_wait_ms(Wait::connect_attempt), 2500);
  EXPECT_EQ(design_wait_ms(Wait::ftp_reply), 7000);
  EXPECT_EQ(design_wait_ms(Wait::http_step), 7000);
  EXPECT_EQ(design_wait_ms(Wait::smtp_command), 7000);
  // These three keep their own values: the short FTP wait, the pause between tries and the mail
  // lock are not ruled by either override.
  EXPECT_EQ(design_wait_ms(Wait::ftp_short), 5000);
  EXPECT_EQ(design_wait_ms(Wait::retry_pause), 500);
  EXPECT_EQ(design_wait_ms(Wait::mail_lock), 30000);
  EXPECT_EQ(wait_seconds(Wait::pop3_reply), 7);
  // Zeros bring back the built-in values. The call is also needed as cleanup, since the overrides
  // would otherwise outlast this test.
  set_wait_overrides(0, 0);
  EXPECT_EQ(design_wait_ms(Wait::connect_attempt), 45000);
  EXPECT_EQ(design_wait_ms(Wait::ftp_reply), 60000);
}

}  // namespace
}  // namespace brimlet
