// The command line as scripts meet it: what is refused before anything
// connects, the two spellings of a pair, job files, honest batches, quiet
// runs, the flags, the profile's place and concurrent DEFINEs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "harness/harness.h"
#include "http/http_script.h"

namespace brimlet::test {
namespace {

struct Program {
  ScratchDir dir;
  std::string path = dir.install_program(true);
  RunResult run(std::vector<std::string> args, const std::string& input = "") const {
    args.insert(args.begin(), "--time-scale=0.01");
    RunOptions o;
    o.cwd = dir.path();
    o.input = input;
    o.limit_ms = 20000;
    return run_program(path, args, o);
  }
};

// Every case of what is refused before anything connects: the message on
// standard output, the code, no connection to the server named, and no
// file written beside the program.
TEST(CommandLine, RefusalsComeBeforeAnyConnection) {
  Program p;
  Listener server;
  const std::string host = "host=127.0.0.1";
  const std::string port = "port=" + std::to_string(server.port());
  const std::string logon[] = {host, port, "user=u", "pw=p"};
  struct {
    std::vector<std::string> args;
    std::string out;
    int code;
  } cases[] = {
      {{"ftp", "get", "HF(pub/docs/read.me)", "LOCALFLIE(t2.txt)"},
       "Keyword LOCALFLIE is not valid. Did you mean LOCALFILE?\n", 5},
      {{"ftp", "get", "hf=read.me", "TPYE(ascii)"}, "Keyword TPYE is not valid. Did you mean TYPE?\n", 5},
      {{"ftp", "get", "hf=read.me", "localfile"}, "Keyword localfile is not valid. Did you mean LOCALFILE?\n",
       5},
      {{"ftp", "get", "HF(a(1).txt)x"},
       "Argument HF(a(1).txt)x is not valid: nothing may follow its \")\" (write HF=value for a value with "
       "parentheses).\n",
       5},
      {{"ftp", "get", "hf=r.me", "lf=" + std::string(502, 'x')},
       "Value of LOCALFILE is too long (at most 499 characters).\n", 5},
      {{"ftp", "get", "hf=r.me", "user=" + std::string(41, 'u')},
       "Value of USERID is too long (at most 40 characters).\n", 5},
      {{"ftp", "get", "hf=r.me", "PORT(108537)"}, "Invalid port (108537).\n", 5},
      {{"ftp", "get", "hf=r.me", "PORT(-1)"}, "Invalid port (-1).\n", 5},
      {{"ftp", "get", "hf=r.me", "PORT(abc)"}, "Invalid port (abc).\n", 5},
      {{"ftp", "get", "hf=r.me", "proxyport=0", "proxyhost=127.0.0.1"}, "Invalid port (0).\n", 5},
      {{"ftp", "get", "hf=ftp://127.0.0.1.example:108546/x"}, "Invalid URL (ftp://127.0.0.1.example:108546/x).\n",
       112},
      {{"email", "delete", "MESSAGENUMBERS(1.5)"}, "Invalid message numbers (1.5).\n", 5},
      {{"email", "delete", "mn=2abc"}, "Invalid message numbers (2abc).\n", 5},
  };
  for (const auto& c : cases) {
    // Appended one by one: GCC 12 at -O3 takes a range insert here for an
    // access out of bounds (-Warray-bounds) and the release build fails.
    std::vector<std::string> args(c.args.begin(), c.args.begin() + 2);
    for (const std::string& word : logon) args.push_back(word);
    for (auto it = c.args.begin() + 2; it != c.args.end(); ++it) args.push_back(*it);
    RunResult r = p.run(args);
    const std::string& shown = c.args.back();
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.exit_code, c.code) << shown;
    int conn = server.accept_one(50);
    EXPECT_LT(conn, 0) << shown << ": nothing may connect";
    if (conn >= 0) ::close(conn);
  }
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(p.dir.path()))
    left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"brimlet", "brimlet.ini"}));
}

// KEY=value and KEYWORD(value) reach the server alike; a HOST given stays
// the host even when the HOSTFILE begins with a dotted directory.
TEST(CommandLine, BothSpellingsAndHostStaysHost) {
  Program p;
  for (std::vector<std::string> pairs : {
           std::vector<std::string>{"host=127.0.0.1", "USER=anna", "pw=p", "hf=release-1.2/notes.txt",
                                    "lf=notes.txt"},
           std::vector<std::string>{"HOST(127.0.0.1)", "user(anna)", "PW(p)", "HF(release-1.2/notes.txt)",
                                    "LF(notes.txt)"},
       }) {
    // The server greets and refuses the user: the user id travelled as given.
    Peer server("S: 220 hi\nC: user anna\nS: 530 no\n");
    std::vector<std::string> args = {"ftp", "get", "PORT=" + std::to_string(server.port())};
    args.insert(args.end(), pairs.begin(), pairs.end());
    RunResult r = p.run(args);
    test::expect_played(server);
    EXPECT_EQ(r.exit_code, 70) << r.out;  // USER refused: the connection went to HOST
    EXPECT_FALSE(p.dir.exists("notes.txt"));
  }
}

// A file named like a command word is no job file.
TEST(CommandLine, CommandWordsAreNeverJobFiles) {
  Program p;
  p.dir.write("ftp", "cmd(email) scmd(mw)\n");
  p.dir.write("?", "cmd(email) scmd(mw)\n");
  RunResult r = p.run({"ftp", "get"});
  EXPECT_EQ(r.out, "Please enter the FTP host address:\n\n\n");
  EXPECT_EQ(r.exit_code, 2);
  r = p.run({"?"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("Brimlet Version 1.0c\n", 0), 0u);
  // A job file with a byte-order mark is read; a UTF-16 one is refused.
  p.dir.write("bom.job", "\xEF\xBB\xBF" "cmd(email) scmd(mw) host(pop.example)\n");
  r = p.run({"bom.job"});
  EXPECT_EQ(r.out, "Please enter your POP3 userid:\n\n\n");
  p.dir.write("wide.job", std::string("\xFF\xFE" "c\0m\0d\0", 8));
  r = p.run({"wide.job"});
  EXPECT_EQ(r.out, "Error reading control file (wide.job): not a text file.\n");
  EXPECT_EQ(r.exit_code, 20);
}

// A control file ends with its first failure; a message file says when.
TEST(CommandLine, ControlFileEndsWithItsFirstFailure) {
  Program p;
  // Four records: HTTP/1.1, each HTTP/1.0 response closing its connection.
  Peer peer(test::http_exchange(http_reply("200 OK", "one"), "GET /1 HTTP/1.1") + "A: accept\n" +
            test::http_exchange(http_reply("404 Not Found", "no"), "GET /2 HTTP/1.1") + "A: accept\n" +
            test::http_exchange(http_reply("200 OK", "three"), "GET /3 HTTP/1.1"));
  p.dir.write("urls.ctl", "file: 1.txt http://" + peer.address() + "/1\n"
                          "file: 2.txt http://" + peer.address() + "/2\n"
                          "file: 3.txt http://" + peer.address() + "/3 TPYE(a)\n"
                          "file: 4.txt http://" + peer.address() + "/3\n");
  RunResult r = p.run({"http", "get", "cf=urls.ctl", "mf=run.log"});
  EXPECT_EQ(r.exit_code, 404 % 256);
  EXPECT_EQ(r.out, "") << "messages go to the file; no closing empty line";
  EXPECT_EQ(p.dir.read("1.txt"), "one");
  EXPECT_FALSE(p.dir.exists("2.txt"));
  EXPECT_FALSE(p.dir.exists("3.txt"));  // refused: its keyword is unknown
  EXPECT_EQ(p.dir.read("4.txt"), "three");
  bool stamped = false;
  std::string log = without_time_stamps(p.dir.read("run.log"), &stamped);
  EXPECT_TRUE(stamped) << p.dir.read("run.log");
  // The record's failure names its URL.
  EXPECT_NE(log.find("HTTP error(404) returned while retrieving URL. (http://" + peer.address() + "/2)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Keyword TPYE is not valid. Did you mean TYPE?\n---> file: 3.txt"), std::string::npos)
      << log;

  // A keyword line changes every record: refused, nothing runs.
  p.dir.write("bad.ctl", "LOCALDIRECTROY(out)\nfile: 5.txt http://" + peer.address() + "/3\n");
  r = p.run({"http", "get", "cf=bad.ctl"});
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_EQ(r.out, "Keyword LOCALDIRECTROY is not valid. Did you mean LOCALDIRECTORY?\n"
                   "---> LOCALDIRECTROY(out)\n");
  EXPECT_FALSE(p.dir.exists("5.txt"));
  test::expect_played(peer);
}

// Quiet means quiet: nothing on standard output but data for "con"; what
// must still be said goes to standard error. "none" still tells what failed
// there; "quiet" says nothing at all.
TEST(CommandLine, QuietRunsWriteNothingOnStandardOutput) {
  Program p;
  int closed = test::refused_port();
  const std::string failed = "Could not connect to host [127.0.0.1]\n";
  for (const auto& [quiet, err] : {std::pair{"MESSAGEFILE(none)", failed}, std::pair{"mf=quiet", std::string()},
                                  std::pair{"MSGS=None", failed}, std::pair{"MF=QUIET", std::string()}}) {
    RunResult r = p.run({"ftp", "get", "host=127.0.0.1", "port=" + std::to_string(closed), "user=u", "pw=p",
                         "hf=x", "lf=y", quiet});
    EXPECT_EQ(r.exit_code, 50) << quiet;
    EXPECT_EQ(r.out, "") << quiet;
    EXPECT_EQ(r.err, err) << quiet;
  }
  RunResult r = p.run({"ftp", "get", "mf=none", "LOCALFLIE=x"});
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Keyword LOCALFLIE is not valid. Did you mean LOCALFILE?\n");
  r = p.run({"ftp", "get", "mf=none"});  // a prompt, and no input
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Please enter the FTP host address:\n\n");
  // Quiet set in the control file counts from there on.
  p.dir.write("q.ctl", "MF(none)\n");
  r = p.run({"ftp", "get", "cf=q.ctl"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 2);

  Peer peer(test::http_exchange(http_reply("200 OK", "data\n"), "GET /d HTTP/1.0"));
  r = p.run({"http", "get", "hf=http://" + peer.address() + "/d", "lf=con", "mf=none"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "data\n");
  test::expect_played(peer);
}

// Under cron: standard error a file and no input. Progress is whole lines,
// never a carriage return, at most one every few seconds with the last one
// kept; with "none" a failure is one line there and nothing else is.
TEST(CommandLine, CronRunsLogWholeLines) {
  Program p;
  int closed = test::refused_port();
  RunOptions o;
  o.cwd = p.dir.path();
  o.stderr_file = p.dir.file("cron.err");
  const std::vector<std::string> args = {"--time-scale=0.01", "ftp", "get", "host=127.0.0.1",
                                         "port=" + std::to_string(closed), "user=u", "pw=p", "hf=x", "lf=y"};
  std::vector<std::string> quiet = args;
  quiet.push_back("mf=none");
  RunResult r = run_program(p.path, quiet, o);
  EXPECT_EQ(r.exit_code, 50);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Could not connect to host [127.0.0.1]\n");

  r = run_program(p.path, args, o);
  EXPECT_EQ(r.exit_code, 50);
  EXPECT_EQ(r.out, "\nCould not connect to host [127.0.0.1]\n\n");
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_EQ(r.err.rfind("Connecting to host...127.0.0.1\n", 0), 0u) << r.err;
  // Six progress lines in a few milliseconds: the first and the last.
  EXPECT_EQ(lines_of(r.err).size(), 2u) << r.err;
}

TEST(CommandLine, HelpAndVersionFlags) {
  Program p;
  RunResult usage = p.run({});
  ASSERT_EQ(usage.exit_code, 0);
  for (const char* flag : {"--help", "-h", "-?", "?"}) {
    RunResult r = p.run({flag});
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.out, usage.out) << flag;
  }
  EXPECT_NE(usage.out.find("\nProfile: " + p.dir.file("brimlet.ini") + "\n"), std::string::npos);
  for (const char* flag : {"--version", "-V"}) {
    RunResult r = p.run({flag});
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.out, std::string("brimlet ") + BRIMLET_TEST_VERSION + "\n") << flag;
  }
  RunResult r = p.run({"--verbose"});
  EXPECT_EQ(r.exit_code, 10);
  EXPECT_EQ(r.out, "Command argument \"--verbose\" is not valid.\n");
}

// The profile beside the program wins; otherwise the configuration
// directory, made by DEFINE with owner-only modes.
TEST(CommandLine, ProfileLocation) {
  ScratchDir dir;
  std::filesystem::create_directories(dir.file("bin"));
  std::filesystem::copy_file(BRIMLET_BINARY, dir.file("bin/brimlet"));
  std::filesystem::create_directories(dir.file("home"));
  auto run = [&](const std::vector<std::string>& env, std::vector<std::string> args) {
    std::vector<std::string> all = {"-i", "PATH=/usr/bin:/bin"};
    all.insert(all.end(), env.begin(), env.end());
    all.push_back(dir.file("bin/brimlet"));
    all.insert(all.end(), args.begin(), args.end());
    RunOptions o;
    o.cwd = dir.path();
    return run_program("/usr/bin/env", all, o);
  };
  const std::string home = "HOME=" + dir.file("home");
  RunResult r = run({home}, {"define"});
  EXPECT_EQ(r.out, dir.file("home/.config/brimlet/brimlet.ini") + "\n\n");
  r = run({home, "XDG_CONFIG_HOME=" + dir.file("xdg")}, {"define", "du", "anna"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("xdg/brimlet").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(dir.file("xdg/brimlet/brimlet.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(dir.file("xdg/brimlet/brimlet.ini")), "[Brimlet]\nDefaultFtpUserid=anna\n");
  // A relative XDG_CONFIG_HOME is not one (the XDG rule).
  r = run({home, "XDG_CONFIG_HOME=relative"}, {"define"});
  EXPECT_EQ(r.out, dir.file("home/.config/brimlet/brimlet.ini") + "\n\n");
  // A brimlet.ini beside the program is the one in use.
  write_file(dir.file("bin/brimlet.ini"), "");
  r = run({home}, {"--help"});
  EXPECT_NE(r.out.find("\nProfile: " + dir.file("bin/brimlet.ini") + "\n"), std::string::npos);
}

// Twenty DEFINEs at once keep all twenty keys.
TEST(CommandLine, ConcurrentDefinesKeepEveryUpdate) {
  Program p;
  std::string script;
  for (int i = 1; i <= 20; ++i)
    script += "'" + p.path + "' define VARIABLE v" + std::to_string(i) + " value" + std::to_string(i) +
              " >/dev/null & ";
  script += "wait";
  RunOptions o;
  o.cwd = p.dir.path();
  RunResult r = run_program("/bin/bash", {"-c", script}, o);
  ASSERT_EQ(r.exit_code, 0);
  std::string profile = p.dir.read("brimlet.ini");
  for (int i = 1; i <= 20; ++i)
    EXPECT_NE(profile.find("\nv" + std::to_string(i) + "=value" + std::to_string(i) + "\n"),
              std::string::npos)
        << "v" << i << " lost:\n" << profile;
}

}  // namespace
}  // namespace brimlet::test
