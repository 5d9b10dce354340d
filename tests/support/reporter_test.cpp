// The run's reporter: one open message file, the record's subject on its
// failures, and whole lines from several threads.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/harness.h"
#include "support/messages.h"
#include "support/report.h"

namespace brimlet::test {
namespace {

// The lines of a message file without their time stamps.
std::vector<std::string> messages_in(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(text))
    if (!line.empty()) out.push_back(line.size() > 20 ? line.substr(20) : line);
  return out;
}

TEST(Reporter, MessageFileIsOpenedOnceAndMadeAtTheFirstLine) {
  ScratchDir dir;
  const std::string path = dir.file("messages.txt");
  {
    Reporter report(path);
    EXPECT_FALSE(dir.exists("messages.txt")) << "no line, no file";
    write_message(report, "first %d", 1);
    // The file keeps its lines when it is moved: the reporter holds it open.
    ASSERT_EQ(std::rename(path.c_str(), dir.file("moved.txt").c_str()), 0);
    write_error(report, "second");
    Reporter copy = report;
    write_message(copy, "third");
  }
  EXPECT_FALSE(dir.exists("messages.txt"));
  EXPECT_EQ(messages_in(dir.read("moved.txt")), (std::vector<std::string>{"first 1", "second", "third"}));
  // A new run opens it afresh.
  Reporter later(path);
  write_message(later, "fourth");
  EXPECT_EQ(messages_in(dir.read("messages.txt")), std::vector<std::string>{"fourth"});
}

TEST(Reporter, FailuresInsideARecordNameItsSubject) {
  ScratchDir dir;
  const std::string path = dir.file("m.txt");
  const Reporter run(path);
  write_failure(run, "Outside a record");
  write_failure(run.about("ignored.txt"), "Still outside");
  const Reporter record = run.for_record(path, "pub/a.txt");
  write_failure(record, "Host error");
  write_failure(record, "Already names pub/a.txt");
  write_message(record, "Chatter names nothing");
  write_failure(record.about("pub/b.txt"), "Transfer failed");
  const Reporter elsewhere = run.for_record(dir.file("other.txt"), "c\x01");
  write_failure(elsewhere, "Its own file");
  EXPECT_EQ(messages_in(dir.read("m.txt")),
            (std::vector<std::string>{"Outside a record", "Still outside", "Host error (pub/a.txt)",
                                      "Already names pub/a.txt", "Chatter names nothing",
                                      "Transfer failed (pub/b.txt)"}));
  EXPECT_EQ(messages_in(dir.read("other.txt")), std::vector<std::string>{"Its own file (c?)"});
}

// One file among several running at once: its failures name it inside a
// record or not, and the reporter and every one made from it carry no
// progress lines.
TEST(Reporter, NamingAndWithoutProgressCarryThrough) {
  ScratchDir dir;
  const std::string path = dir.file("m.txt");
  const Reporter run(path);
  const Reporter quiet = run.without_progress();
  EXPECT_TRUE(run.shows_progress());
  EXPECT_FALSE(quiet.shows_progress());
  for (const Reporter& r : {quiet.naming("a.bin"), quiet.for_record(path, "rec"), quiet.naming("x").about("b.bin")})
    EXPECT_FALSE(r.shows_progress());
  EXPECT_TRUE(run.naming("a.bin").shows_progress());
  write_failure(quiet.naming("a.bin"), "Transfer failed");
  write_failure(run.naming("x").about("b.bin"), "Refused");
  EXPECT_EQ(messages_in(dir.read("m.txt")), (std::vector<std::string>{"Transfer failed (a.bin)", "Refused (b.bin)"}));
}

// Sessions on several threads share the run's file: every line arrives
// whole and none is lost.
TEST(Reporter, LinesFromSeveralThreadsStayWhole) {
  ScratchDir dir;
  const std::string path = dir.file("m.txt");
  const Reporter run(path);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&run, &path, t] {
      const Reporter session = run.for_record(path, "s" + std::to_string(t));
      for (int i = 0; i < kLines; ++i) write_failure(session, "%s", std::string(150, static_cast<char>('a' + t)).c_str());
    });
  for (std::thread& t : threads) t.join();
  const std::vector<std::string> lines = messages_in(dir.read("m.txt"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    ASSERT_EQ(line.size(), 155u) << line;
    EXPECT_EQ(line.substr(0, 150), std::string(150, line[0]));
    EXPECT_EQ(line.substr(150), std::string(" (s") + static_cast<char>('0' + (line[0] - 'a')) + ")");
  }
}

// Sessions on several threads share one report: every line whole, each
// with its own thread's bytes, digest and message, never another's.
TEST(Reporter, ReportLinesFromSeveralThreadsStayTheirOwn) {
  ScratchDir dir;
  std::shared_ptr<ReportFile> report;
  ASSERT_EQ(ReportFile::open(dir.file("run.json"), "ftp sendall", true, report), 0);
  const Reporter run("quiet", report);
  constexpr int kThreads = 4;
  constexpr int kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&run, t] {
      const std::string bytes(static_cast<std::size_t>(1000 + t), static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        ReportLine line(run, "store", "h");
        line.set_remote("t" + std::to_string(t));
        line.pass(bytes.data(), bytes.size());
        write_failure(run, "failed in thread %d", t);
        line.finish(i % 2 == 0 ? 0 : 79);
      }
    });
  for (std::thread& t : threads) t.join();
  Sha256 digests[kThreads];
  std::string want[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    const std::string bytes(static_cast<std::size_t>(1000 + t), static_cast<char>('a' + t));
    digests[t].update(bytes.data(), bytes.size());
    want[t] = digests[t].hex();
  }
  const std::vector<std::string> lines = lines_of(dir.read("run.json"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& text : lines) {
    const nlohmann::json line = nlohmann::json::parse(text);
    const int t = std::stoi(line["remote"].get<std::string>().substr(1));
    EXPECT_EQ(line["bytes"], 1000 + t);
    if (line["code"] == 0) {
      EXPECT_EQ(line["sha256"], want[t]);
      EXPECT_EQ(line["message"], "") << "a failure message is no success's";
    } else {
      EXPECT_FALSE(line.contains("sha256"));
      EXPECT_EQ(line["message"], "failed in thread " + std::to_string(t));
    }
  }
}

}  // namespace
}  // namespace brimlet::test
