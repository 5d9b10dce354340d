// PARALLEL(n): the real program against a scripted server whose sessions
// play at once, taking their files from one shared store.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "ftp_script.h"

namespace brimlet {
namespace {

using test::Peer;
using test::PeerOptions;
using test::RunOptions;
using test::RunResult;
using test::ScratchDir;

// Every session: the logon, then the shared files served until QUIT.
const std::string kServed = test::kLogon + "Y: serve\n";

// What one run leaves to check. The lists are copied out of the server, which ends with
// run_parallel().
struct ParallelRun {
  RunResult result;
  std::vector<std::string> retrieved, deleted;
  std::vector<std::pair<std::string, std::string>> stored;
  int connections = 0;
};

// Starts a server whose script is the file declarations followed by the served session, runs the
// program against it and collects both sides. The caller gives only the command and its own
// keywords; host, user, password and port are added after them.
ParallelRun run_parallel(const ScratchDir& dir, const std::string& files, std::vector<std::string> args) {
  // With repeat and concurrent, one session script serves as many connections as the program
  // opens, at the same time.
  Peer server(files + kServed, PeerOptions{.stall_limit_ms = 8000, .repeat = true, .concurrent = true});
  std::vector<std::string> full = {"--time-scale=0.05", "ftp"};
  full.insert(full.end(), args.begin(), args.end());
  for (std::string kw : {"HOST(127.0.0.1)", "USERID(anon)", "PASSWORD(s3cret)"}) full.push_back(kw);
  // The port is known only once the server exists, so the server has to be built before the
  // argument list is complete.
  full.push_back("PORT(" + std::to_string(server.port()) + ")");
  RunOptions options;
  options.cwd = dir.path();
  options.limit_ms = 30000;
  ParallelRun run;
  run.result = test::run_program(dir.install_program(true), full, options);
  test::expect_played(server);
  run.retrieved = server.retrieved();
  run.stored = server.stored();
  run.deleted = server.deleted();
  run.connections = server.connections();
  return run;
}

// Each console line is one whole message: one of the allowed forms, never
// two run together.
void expect_whole_lines(const std::string& out, const std::vector<std::regex>& allowed) {
  // regex_match must cover the entire line, so two messages written into one line by different
  // sessions fit no pattern, even if each alone would. A search inside the line would let them
  // pass.
  for (const std::string& line : test::lines_of(out)) {
    if (line.empty()) continue;
    const bool known =
        std::any_of(allowed.begin(), allowed.end(), [&](const std::regex& r) { return std::regex_match(line, r); });
    EXPECT_TRUE(known) << "line: " << line;
  }
}

// Declares count files named f0.dat, f1.dat and so on for the server's store, and records the
// expected bytes in want.
std::string names_declared(int count, std::map<std::string, std::string>& want) {
  std::string script;
  for (int i = 0; i < count; ++i) {
    const std::string name = "f" + std::to_string(i) + ".dat";
    // Name and length both differ from file to file, so data that ends up in the wrong file shows.
    // For i = 2 this is the 17 characters of "content of f2.dat" and 602 times x, 619 bytes in
    // all.
    want[name] = "content of " + name + std::string(static_cast<std::size_t>(i) * 301, 'x');
    script += "F: " + name + " " + want[name] + "\n";
  }
  return script;
}

// The name becomes the last part of the test's name, the keyword goes to the program as it stands.
struct Mode {
  const char* name;
  const char* keyword;
};

class ParallelRetrieveAll : public ::testing::TestWithParam<Mode> {};

TEST_P(ParallelRetrieveAll, EachFileOnceFailuresInFileOrder) {
  ScratchDir dir;
  std::map<std::string, std::string> want;
  std::string files = names_declared(12, want);
  // f2 is refused slowly, f9 fails at once here (a directory where the
  // file would go): the status is f2's, the first in the files' order.
  files += "F~ 400 f2.dat x\nF! f2.dat 550 Denied.\n";
  // This also creates out itself, before the program runs.
  std::filesystem::create_directories(dir.file("out/f9.dat"));
  ParallelRun run = run_parallel(dir, files,
                                 {"retrieveall", "HOSTFILE(*)", "LOCALDIRECTORY(out)", "PARALLEL(4)", GetParam().keyword});
  // f9 fails first in time and f2 first in order. Taking the status of whichever session reports
  // first would give the wrong one here.
  EXPECT_EQ(run.result.exit_code, 80) << run.result.out << run.result.err;
  // The session that lists the host files is one of the four; a separate one for the listing would
  // make five.
  EXPECT_EQ(run.connections, 4);
  // Each file asked for once; f9 never (it failed before its RETR).
  std::map<std::string, int> asked;
  for (const std::string& name : run.retrieved) ++asked[name];
  for (const auto& [name, content] : want) {
    // The skip also keeps the later check on f9 valid: asked[name] below would create an entry for
    // f9 with a count of zero, and count() would then find it.
    if (name == "f2.dat" || name == "f9.dat") continue;
    EXPECT_EQ(asked[name], 1) << name;
    EXPECT_EQ(dir.read("out/" + name), content) << name;
  }
  EXPECT_EQ(asked.count("f9.dat"), 0u);
  // A refused retrieval must not leave an empty local file behind.
  EXPECT_FALSE(dir.exists("out/f2.dat"));
  const std::string& out = run.result.out;
  EXPECT_NE(out.find("Error retrieving FTP file: 550 Denied. (f2.dat)"), std::string::npos) << out;
  // Numbers 1 to 12 must each be announced, those of the two failing files included. The text
  // stops at "f", since this loop does not check which file carries which number.
  for (int i = 1; i <= 12; ++i)
    EXPECT_NE(out.find("Retrieving [" + std::to_string(i) + " of 12] --> f"), std::string::npos) << i;
  expect_whole_lines(out, {std::regex("Counting the number of matching host files\\.\\.\\."),
                           std::regex("\\[12\\] host files found\\."),
                           std::regex("(Retrieving|Done) \\[\\d+ of 12\\] --> f\\d+\\.dat"),
                           std::regex("Error retrieving FTP file: 550 Denied\\. \\(f2\\.dat\\)"),
                           std::regex("Error opening local file \\(out/f9\\.dat\\)\\.")});
  // Leftovers of a retrieval that failed: none.
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("out")))
    EXPECT_TRUE(want.count(entry.path().filename().string())) << entry.path();
}

// Runs the test once for each way of opening data connections, with names that end in /active and
// /passive.
INSTANTIATE_TEST_SUITE_P(Modes, ParallelRetrieveAll,
                         ::testing::Values(Mode{"active", "PASSIVE(no)"}, Mode{"passive", "PASSIVE(yes)"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ParallelFtp, SendAllStoresEachFileOnce) {
  ScratchDir dir;
  std::map<std::string, std::string> want;
  std::filesystem::create_directories(dir.file("src"));
  for (int i = 0; i < 10; ++i) {
    const std::string name = "up" + std::to_string(i) + ".txt";
    // Lengths run from 1 to 8974 bytes, each with its own letter from a to j, so no file is empty
    // and no two are alike. For i = 2 it is 1995 times c.
    want[name] = std::string(static_cast<std::size_t>(i) * 997 + 1, static_cast<char>('a' + i));
    dir.write("src/" + name, want[name]);
  }
  // No files are declared, as the store has to be filled by the uploads alone.
  ParallelRun run = run_parallel(dir, "", {"sendall", "LOCALFILE(src/*)", "PARALLEL(3)", "PASSIVE(yes)"});
  EXPECT_EQ(run.result.exit_code, 0) << run.result.out << run.result.err;
  EXPECT_EQ(run.connections, 3);
  std::map<std::string, int> count;
  // The server reports a list of pairs and not a map, so a file sent twice appears twice and is
  // counted as 2.
  for (const auto& [name, bytes] : run.stored) {
    ++count[name];
    EXPECT_EQ(bytes, want[name]) << name;
  }
  // Catches a file that no session sent; the loop after it catches one sent more than once.
  EXPECT_EQ(count.size(), want.size());
  for (const auto& [name, n] : count) EXPECT_EQ(n, 1) << name;
}

TEST(ParallelFtp, ControlFileRecordsOverSessionsKeepTheirOrderOfResults) {
  ScratchDir dir;
  std::map<std::string, std::string> want;
  std::string files = names_declared(6, want);
  // The first failure in the file is record 2 (slow, refused); record 5 is
  // not formatted correctly (kRefused, 5, but later in the file).
  files += "F~ 300 f1.dat x\nF! f1.dat 550 Gone.\n";
  std::string control;
  for (int i = 0; i < 6; ++i) {
    // Goes in ahead of the line for f4, which makes it record 5, as records count from 1: f0 to f3
    // are records 1 to 4, f4 and f5 are records 6 and 7.
    if (i == 4) control += "file: \"unterminated\n";
    control += "file: got" + std::to_string(i) + " f" + std::to_string(i) + ".dat\n";
  }
  dir.write("jobs.ctl", control);
  ParallelRun run = run_parallel(dir, files, {"get", "CONTROLFILE(jobs.ctl)", "PARALLEL(3)", "PASSIVE(yes)"});
  // The status of record 2, whose refusal comes slowly, and not the 5 of the badly formatted
  // record after it.
  EXPECT_EQ(run.result.exit_code, 80) << run.result.out << run.result.err;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "f" + std::to_string(i) + ".dat";
    // Only f1 is missing. got4 and got5 must exist, so neither the refusal nor the bad record
    // stops the records that follow.
    if (i == 1) {
      EXPECT_FALSE(dir.exists("got1"));
      continue;
    }
    EXPECT_EQ(dir.read("got" + std::to_string(i)), want[name]) << name;
  }
  EXPECT_NE(run.result.out.find("Control file record [5] is not formatted correctly."), std::string::npos)
      << run.result.out;
}

TEST(ParallelFtp, WildcardDeleteRemovesEachMatchOnce) {
  ScratchDir dir;
  std::map<std::string, std::string> want;
  // keep.txt does not match f*.dat; if it were deleted, the lists compared at the end would
  // differ.
  const std::string files = names_declared(9, want) + "F: keep.txt stays\n";
  ParallelRun run = run_parallel(dir, files, {"delete", "HOSTFILE(f*.dat)", "PARALLEL(4)", "PASSIVE(yes)"});
  EXPECT_EQ(run.result.exit_code, 0) << run.result.out << run.result.err;
  std::vector<std::string> deleted = run.deleted;
  // Sessions delete in no fixed order, so the list is sorted to match the map, which yields its
  // names sorted. Sorting keeps duplicates, so a file deleted twice still makes the lists differ.
  std::sort(deleted.begin(), deleted.end());
  std::vector<std::string> names;
  for (const auto& [name, content] : want) names.push_back(name);
  EXPECT_EQ(deleted, names);
}

// A server that takes only two sessions: the others are turned away at
// their greeting, and the two that logged on move every file.
TEST(ParallelFtp, SessionsTheServerRefusesLeaveTheirShareToTheOthers) {
  ScratchDir dir;
  std::map<std::string, std::string> want;
  const std::string files = names_declared(8, want);
  // Three session scripts, parted by "A: accept": two that log on and serve, then one that greets
  // with 421 and closes. run_parallel() builds its server from a single served session, so this
  // test runs the program itself.
  Peer server(files + kServed + "A: accept\n" + kServed + "A: accept\nS: 421 Too many connections.\nX: close\n",
              PeerOptions{.stall_limit_ms = 8000, .repeat = true, .concurrent = true});
  RunOptions options;
  options.cwd = dir.path();
  options.limit_ms = 30000;
  const RunResult r = test::run_program(
      dir.install_program(true),
      {"--time-scale=0.05", "ftp", "retrieveall", "HOSTFILE(*)", "LOCALDIRECTORY(out)", "PARALLEL(6)", "PASSIVE(yes)",
       "HOST(127.0.0.1)", "USERID(anon)", "PASSWORD(s3cret)", "PORT(" + std::to_string(server.port()) + ")"},
      options);
  test::expect_played(server);
  // A session turned away is no failure of the command as long as the others move every file.
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // All six sessions asked for do connect, the refused ones included.
  EXPECT_EQ(server.connections(), 6);
  // Eight requests in all, together with the right content for each of the eight names below, mean
  // that no file was asked for twice.
  EXPECT_EQ(server.retrieved().size(), want.size());
  for (const auto& [name, content] : want) EXPECT_EQ(dir.read("out/" + name), content) << name;
  EXPECT_EQ(r.out.find("421"), std::string::npos) << "a turned-away session says nothing: " << r.out;
}

// DEFINE PARALLEL gives the default; a value outside 1..16 is not stored.
TEST(ParallelFtp, DefineGivesTheDefault) {
  ScratchDir dir;
  // Installed once and used for all three runs, since the value that define stores in one run has
  // to be found by a later one.
  const std::string program = dir.install_program(true);
  RunOptions options;
  options.cwd = dir.path();
  const RunResult bad = test::run_program(program, {"define", "parallel", "17"}, options);
  EXPECT_EQ(bad.exit_code, 5);
  EXPECT_NE((bad.out + bad.err).find("PARALLEL must be a whole number from 1 to 16 (17)."), std::string::npos)
      << bad.out << bad.err;
  // An assertion, because the connection count at the end means nothing if the value was not
  // stored.
  ASSERT_EQ(test::run_program(program, {"define", "parallel", "3"}, options).exit_code, 0);
  std::map<std::string, std::string> want;
  Peer server(names_declared(6, want) + kServed, PeerOptions{.stall_limit_ms = 8000, .repeat = true, .concurrent = true});
  // No PARALLEL keyword is given, so the three connections expected below can come only from the
  // stored default.
  const RunResult r = test::run_program(
      program,
      {"--time-scale=0.05", "ftp", "retrieveall", "HOSTFILE(*)", "LOCALDIRECTORY(out)", "PASSIVE(yes)",
       "HOST(127.0.0.1)", "USERID(anon)", "PASSWORD(s3cret)", "PORT(" + std::to_string(server.port()) + ")"},
      options);
  test::expect_played(server);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(server.connections(), 3);
}

TEST(ParallelFtp, ValuesOutsideOneToSixteenAreRefusedBeforeConnecting) {
  ScratchDir dir;
  // 0 and 17 lie just outside the range. "4x" begins with a valid number and must still be refused
  // as a whole, and the empty value must be reported as "()".
  for (const char* value : {"0", "17", "x", "-1", "4x", ""}) {
    RunOptions options;
    options.cwd = dir.path();
    // The test starts no server. Status 5 with the message about the value shows that the keyword
    // was checked first; a failed connection would not produce that message.
    const RunResult r = test::run_program(
        dir.install_program(),
        {"ftp", "retrieveall", "HOST(127.0.0.1)", "PORT(1)", "USERID(a)", "PASSWORD(b)", "HOSTFILE(*)",
         std::string("PARALLEL(") + value + ")"},
        options);
    EXPECT_EQ(r.exit_code, 5) << value;
    EXPECT_NE((r.out + r.err).find(std::string("PARALLEL must be a whole number from 1 to 16 (") + value + ")."),
              std::string::npos)
        << value << ": " << r.out << r.err;
  }
}

}  // namespace
}  // namespace brimlet
