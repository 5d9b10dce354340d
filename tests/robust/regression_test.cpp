// Faults found by the robustness work, kept as ordinary tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness/harness.h"
#include "robust/fault_peer.h"

namespace brimlet::test {
namespace {

// RETRIEVEHEADERS once gathered the whole header block in memory before
// writing it, so a server sending header lines for its whole minute could
// exhaust the memory (bench/longrun.py measures that). The block is now
// written as it comes; it must still arrive whole, and a block cut off must
// still leave the existing file alone.
class HeaderBlock : public ::testing::Test {
 protected:
  RunResult run(int port) {
    RunOptions options;
    options.cwd = dir.path();
    return run_program(program, {"--time-scale=0.01", "http", "retrieveheaders",
                                 "hostfile(http://127.0.0.1:" + std::to_string(port) + "/h)", "localfile(h.txt)"},
                       options);
  }
  static std::string filler(int lines) {
    std::string block;
    for (int i = 0; i < lines; ++i) block += "X-Filler-" + std::to_string(i) + ": " + std::string(900, 'y') + "\r\n";
    return block;
  }
  ScratchDir dir;
  std::string program = dir.install_program(true);
};

TEST_F(HeaderBlock, SeveralMegabytesAreStoredWhole) {
  const std::string headers = "HTTP/1.0 200 OK\r\n" + filler(5000);
  FaultPeer peer({{PeerOp::read_request, ""}, {PeerOp::send, headers + "\r\nbody"}, {PeerOp::close, ""}});
  RunResult r = run(peer.port());
  peer.finish();
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(dir.read("h.txt") == "URL-Address: http://127.0.0.1:" + std::to_string(peer.port()) + "/h\r\n" +
                                       headers + "\r\n");
}

TEST_F(HeaderBlock, CutOffAfterManyLinesLeavesTheOldFile) {
  dir.write("h.txt", "old headers\n");
  FaultPeer peer({{PeerOp::read_request, ""}, {PeerOp::send, "HTTP/1.0 200 OK\r\n" + filler(2000)}, {PeerOp::close, ""}});
  RunResult r = run(peer.port());
  peer.finish();
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 110) << r.out;
  EXPECT_EQ(dir.read("h.txt"), "old headers\n");
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "brimlet" || name == "h.txt" || name == "brimlet.ini") << "left behind: " << name;
  }
}

}  // namespace
}  // namespace brimlet::test
