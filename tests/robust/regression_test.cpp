// Faults found by the robustness work, kept as ordinary tests.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "harness/harness.h"
#include "harness/peer.h"

namespace brimlet::test {
namespace {

// Clients that try again meet the same response again.
const PeerOptions kAgain{.repeat = true};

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
  Peer peer("Q:\n" + send_step(headers + "\r\nbody") + "X: close\n", kAgain);
  RunResult r = run(peer.port());
  peer.finish();
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(dir.read("h.txt") == "URL-Address: http://127.0.0.1:" + std::to_string(peer.port()) + "/h\r\n" +
                                       headers + "\r\n");
}

TEST_F(HeaderBlock, CutOffAfterManyLinesLeavesTheOldFile) {
  dir.write("h.txt", "old headers\n");
  Peer peer("Q:\n" + send_step("HTTP/1.0 200 OK\r\n" + filler(2000)) + "X: close\n", kAgain);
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

// A target that is a symbolic link was opened in place, truncated, at the
// start of the transfer, so a failure (a 404, a body cut short) destroyed
// the file behind the link. The link must stay a link, and its file must
// change only when the transfer succeeded.
class LinkedTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("mine.txt", "the user's own data\n");
    ASSERT_EQ(::symlink("mine.txt", dir.file("link").c_str()), 0);
  }
  // One response, then the close.
  RunResult get(const std::string& response) {
    Peer peer("Q:\n" + send_step(response) + "X: close\n", kAgain);
    RunOptions options;
    options.cwd = dir.path();
    RunResult r = run_program(program, {"--time-scale=0.01", "http", "get",
                                        "hostfile(http://127.0.0.1:" + std::to_string(peer.port()) + "/f)",
                                        "localfile(link)"},
                              options);
    peer.finish();
    return r;
  }
  bool still_a_link() {
    struct stat st {};
    return ::lstat(dir.file("link").c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  ScratchDir dir;
  std::string program = dir.install_program(true);
};

TEST_F(LinkedTarget, ErrorStatusKeepsTheLinkedFile) {
  RunResult r = get("HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\ngone");
  EXPECT_EQ(r.exit_code, 148);
  EXPECT_TRUE(still_a_link());
  EXPECT_EQ(dir.read("mine.txt"), "the user's own data\n");
}

TEST_F(LinkedTarget, BodyCutShortKeepsTheLinkedFile) {
  RunResult r = get("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
  EXPECT_EQ(r.exit_code, 110);
  EXPECT_TRUE(still_a_link());
  EXPECT_EQ(dir.read("mine.txt"), "the user's own data\n");
}

TEST_F(LinkedTarget, SuccessReplacesTheLinkedFileAndKeepsTheLink) {
  RunResult r = get("HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\nnew data");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(still_a_link());
  EXPECT_EQ(dir.read("mine.txt"), "new data");
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "brimlet" || name == "mine.txt" || name == "link" || name == "brimlet.ini")
        << "left behind: " << name;
  }
}

// A POP3 retrieval needs no temporary space: the message goes straight into
// the mail file (it once went through a work file in the system's temporary
// directory, and failed when that was full).
TEST(WorkFile, FullTemporaryDirectoryDoesNotStopARetrieval) {
  ScratchDir dir;
  const std::string program = dir.install_program(true);
  std::filesystem::create_directory(dir.file("tmp"));
  if (::mount("tmpfs", dir.file("tmp").c_str(), "tmpfs", 0, "size=16k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir.file("tmp")};
  ::setenv("TMPDIR", dir.file("tmp").c_str(), 1);

  std::string message = "From: a@example.test\r\nSubject: big\r\n\r\n";
  for (int i = 0; i < 1000; ++i) message += "a line of a message larger than the temporary directory\r\n";
  dir.write("mail.txt", "EXISTING MAIL\r\n");
  Peer peer("S: +OK ready\nC: user u\nS: +OK\nC: pass p\nS: +OK\nC: stat\nS: +OK 1 " +
                std::to_string(message.size()) + "\nC: RETR 1\nS: +OK\n" + send_step(message + ".\r\n") +
                "C: dele 1\nS: +OK\nC: quit\nS: +OK\nH:\n");
  RunOptions options;
  options.cwd = dir.path();
  RunResult r = run_program(program,
                            {"--time-scale=0.01", "email", "retrieve", "host(127.0.0.1)",
                             "port(" + std::to_string(peer.port()) + ")", "userid(u)", "password(p)",
                             "localfile(mail.txt)", "delete(y)", "separator(unix)"},
                            options);
  peer.finish();
  ::unsetenv("TMPDIR");
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  for (const std::string& m : peer.errors()) ADD_FAILURE() << "dialogue: " << m;
  std::string lf = message;
  lf.erase(std::remove(lf.begin(), lf.end(), '\r'), lf.end());
  const std::string got = dir.read("mail.txt");
  EXPECT_EQ(got.rfind("EXISTING MAIL\r\nFrom a@example.test ", 0), 0u);
  EXPECT_EQ(got.substr(got.find('\n', 16) + 1), lf + "\n") << "the mbox entry: LF line ends, an empty line after";
}

}  // namespace
}  // namespace brimlet::test
