// The network core against real loopback sockets: line reading, connection
// attempts and the supervised transfer, with the waits scaled down.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "harness/harness.h"
#include "net/limits.h"
#include "net/socket.h"
#include "net/worker.h"

namespace brimlet {
namespace {

using test::Conn;
using test::Listener;
using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

struct ScaledTime {
  explicit ScaledTime(double s) { set_time_scale(s); }
  ~ScaledTime() { set_time_scale(1.0); }
};

// A connected pair: `client` is ours, `server` plays the peer.
struct Pair {
  Listener listener;
  int client = -1;
  Conn server;
  Pair() {
    client = test::connect_loopback(listener.port());
    server = Conn(listener.accept_one(2000));
  }
  ~Pair() { close_socket(client); }
};

TEST(Signal, PostWaitAndReset) {
  Signal s;
  EXPECT_EQ(s.wait(10), 0);
  s.post();
  s.post();  // posts do not accumulate beyond one
  EXPECT_EQ(s.wait(10), 1);
  EXPECT_EQ(s.wait(10), 0);
}

TEST(ReceiveLine, LineEndsAndLimits) {
  Pair p;
  std::string long_line(2000, 'x');
  p.server.send("220 ready\r\n" "plain\n" "\r\n" + long_line + "\nnext\r\n", true);
  std::string line;
  ASSERT_EQ(receive_line(p.client, line, 2000), LineResult::line);
  EXPECT_EQ(line, "220 ready");
  ASSERT_EQ(receive_line(p.client, line, 2000), LineResult::line);
  EXPECT_EQ(line, "plain");
  ASSERT_EQ(receive_line(p.client, line, 2000), LineResult::line);
  EXPECT_EQ(line, "");
  ASSERT_EQ(receive_line(p.client, line, 2000), LineResult::line);
  EXPECT_EQ(line, std::string(1023, 'x'));
  ASSERT_EQ(receive_line(p.client, line, 2000), LineResult::line);
  EXPECT_EQ(line, "next");
}

TEST(ReceiveLine, NothingAfterTheLineFeedIsConsumed) {
  Pair p;
  p.server.send("one\r\nrest-of-stream");
  std::string line;
  ASSERT_EQ(receive_line(p.client, line, 2000), LineResult::line);
  char buf[64];
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ssize_t n = ::recv(p.client, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_EQ(n, 14);
  EXPECT_EQ(std::string(buf, 14), "rest-of-stream");
}

TEST(ReceiveLine, CloseBeforeLineFeedEndsAtOnce) {
  Pair p;
  p.server.send("220 no line end");
  p.server.close();
  std::string line;
  auto start = Clock::now();
  EXPECT_EQ(receive_line(p.client, line, 20000), LineResult::closed);
  EXPECT_LT(elapsed_ms(start), 5000);
}

TEST(WaitReply, TimeOutReportsOnTheConsole) {
  ScaledTime scale(0.005);
  Pair p;
  std::string line = "stale";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(wait_reply(p.client, line, 60, true));
  EXPECT_FALSE(wait_reply(p.client, line, 60, false));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "\nHost timeout.  No response was received in allotted timeframe (60) seconds.\n");
  EXPECT_TRUE(line.empty());
}

TEST(Connect, RefusedUnresolvableAndHostPortText) {
  int free_port;
  {
    Listener l;
    free_port = l.port();
  }
  EXPECT_EQ(connect_host_port("127.0.0.1", free_port), 0);
  EXPECT_EQ(connect_host_port("no-such-host.invalid", 21), -1);

  Listener l;
  int s = open_connection_to("127.0.0.1:" + std::to_string(l.port()) + "/some/path");
  ASSERT_GT(s, 0);
  EXPECT_GE(l.accept_one(2000), 0);
  close_socket(s);
}

TEST(Connect, RecordChoosesProxyOverHost) {
  Listener proxy;
  CommandRecord rec{};
  rec.host.set("no-such-host.invalid");
  rec.port = 1;
  rec.proxy_host.set("127.0.0.1");
  rec.proxy_port = proxy.port();
  int s = open_connection(rec);
  ASSERT_GT(s, 0);
  close_socket(s);
}

TEST(Connect, HandshakeThatNeverCompletesEndsAtTheLimit) {
  ScaledTime scale(0.01);  // 45 s becomes 450 ms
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
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = Clock::now();
  int s = connect_host_port("127.0.0.1", port);
  long took = elapsed_ms(start);
  if (s > 0) {
    close_socket(s);
    GTEST_SKIP() << "this kernel accepted beyond the backlog";
  }
  EXPECT_EQ(s, 0);
  EXPECT_GE(took, 400);
  EXPECT_LT(took, 5000);
  for (int f : fillers) ::close(f);
  ::close(lfd);
}

TEST(Connect, ThreeAttemptsWithProgressLines) {
  ScaledTime scale(0.01);
  int free_port;
  {
    Listener l;
    free_port = l.port();
  }
  CommandRecord rec{};
  rec.message_file.set("cons");
  testing::internal::CaptureStderr();
  int ok = connect_with_retries(rec, "shown.example", [&] { return connect_host_port("127.0.0.1", free_port); });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(rec.control_socket, 0);
  std::string retry = "Re-Trying Connection...shown.example";
  retry.resize(70, ' ');
  std::size_t count = 0;
  for (std::size_t p = err.find(retry + "\r"); p != std::string::npos; p = err.find(retry + "\r", p + 1)) ++count;
  EXPECT_EQ(count, 3u);

  Listener l;
  testing::internal::CaptureStderr();
  ok = connect_with_retries(rec, "x", [&] { return connect_host_port("127.0.0.1", l.port()); });
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ok, 1);
  EXPECT_GT(rec.control_socket, 0);
  EXPECT_EQ(err.substr(0, 10), "Connected.");
  close_socket(rec.control_socket);
}

// Receives until the peer closes, counting steps.
class CountingReceiver : public DataWorker {
 public:
  std::atomic<int> begun{0}, finished{0};
  std::string data;
  void begin(WorkerBlock&) override { ++begun; }
  bool step(WorkerBlock& block) override {
    char buf[8192];
    long n = recv_some(block, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  void finish(WorkerBlock&) override { ++finished; }
};

TEST(SuperviseTransfer, RunsToTheEndWhileStepsKeepComing) {
  ScaledTime scale(0.01);  // a step may take 600 ms
  Pair p;
  std::thread peer([&] {
    for (int i = 0; i < 5; ++i) {
      p.server.send("block" + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    p.server.close();
  });
  CommandRecord rec{};
  WorkerBlock block;
  block.worker_socket = p.client;
  CountingReceiver worker;
  EXPECT_EQ(supervise_transfer(rec, block, worker), kTransferDone);
  peer.join();
  EXPECT_EQ(worker.data, "block0block1block2block3block4");
  EXPECT_EQ(worker.begun, 1);
  EXPECT_EQ(worker.finished, 1);
  EXPECT_EQ(rec.transfer_running, 0);
}

TEST(SuperviseTransfer, StallEndsAtTheStepLimitAndTheWorkerIsDone) {
  ScaledTime scale(0.01);
  Pair p;
  p.server.send("first");
  CommandRecord rec{};
  WorkerBlock block;
  block.worker_socket = p.client;
  CountingReceiver worker;
  auto start = Clock::now();
  EXPECT_EQ(supervise_transfer(rec, block, worker), kTransferTimedOut);
  long took = elapsed_ms(start);
  EXPECT_GE(took, 550);
  EXPECT_LT(took, 5000);
  // The worker has been joined: what it received is stable, no closing line.
  EXPECT_EQ(worker.data, "first");
  EXPECT_EQ(worker.finished, 0);
  EXPECT_EQ(rec.transfer_running, 0);
}

}  // namespace
}  // namespace brimlet
