// The real program against the scripted server: command lines and control
// files, what it shows, the files it leaves and its exit status.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "ftp_script.h"

namespace brimlet {
namespace {

using test::RunOptions;
using test::RunResult;
using test::ScratchDir;
using test::Peer;

using test::kLogon;
using test::kPort;

struct ProgramRun {
  RunResult result;
  std::vector<std::string> errors;
  long long elapsed_ms = 0;  // the program's run alone
};

// With `terminal` standard error is a terminal: progress lines then stand
// one after the other, each ended by CR, as a user at the console sees them.
ProgramRun run_against(const ScratchDir& dir, const std::string& script, std::vector<std::string> args,
                       const std::string& scale = "0.02", bool terminal = false) {
  Peer server(script, 8000);
  std::string program = dir.install_program(true);
  std::vector<std::string> full = {"--time-scale=" + scale, "ftp"};
  full.insert(full.end(), args.begin(), args.end());
  full.push_back("HOST(127.0.0.1)");
  full.push_back("PORT(" + std::to_string(server.port()) + ")");
  full.push_back("USERID(anon)");
  full.push_back("PASSWORD(s3cret)");
  RunOptions options;
  options.cwd = dir.path();
  options.limit_ms = 20000;
  options.stderr_terminal = terminal;
  auto start = std::chrono::steady_clock::now();
  ProgramRun run {test::run_program(program, full, options), {}};
  run.elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  server.finish();
  run.errors = server.errors();
  EXPECT_EQ(run.result.out.find("s3cret"), std::string::npos);
  EXPECT_EQ(run.result.err.find("s3cret"), std::string::npos);
  return run;
}

void expect_clean(const ProgramRun& run) {
  for (const auto& e : run.errors) ADD_FAILURE() << "server: " << e;
}

TEST(FtpProgram, RetrieveRefusedExitsWithItsCode) {
  ScratchDir dir;
  dir.write("keep.txt", "old");
  ProgramRun run = run_against(dir, kLogon + "C: type i\nS: 200 ok\n" + kPort + "C: RETR x\nS: 550 No such file\n",
                        {"get", "HOSTFILE(x)", "LOCALFILE(keep.txt)"});
  expect_clean(run);
  EXPECT_EQ(run.result.exit_code, 80);
  EXPECT_NE(run.result.out.find("Error retrieving FTP file: 550 No such file"), std::string::npos);
  EXPECT_EQ(dir.read("keep.txt"), "old");
}

TEST(FtpProgram, ListToConsoleIsExactOnAPipe) {
  ScratchDir dir;
  const std::string listing = "-rw-r--r-- 1 o g 5 Mar  5 14:07 a.txt\\r\\ndrwx 2 o g 1 Mar 5 1998 d\\n";
  ProgramRun run = run_against(dir,
                        kLogon + "C: type i\nS: 200 ok\n" + kPort + "C: LIST pub\nS: 150 here\nD> connect\nD< " +
                            listing + "\nD: close\nS: 226 done\n",
                        {"dir", "HOSTFILE(pub)", "LOCALFILE(con)"});
  expect_clean(run);
  EXPECT_EQ(run.result.exit_code, 0) << run.result.out;
  // Standard output is the listing and nothing else; the blank line that
  // moves off a progress line goes with the messages, to standard error.
  EXPECT_EQ(run.result.out, "-rw-r--r-- 1 o g 5 Mar  5 14:07 a.txt\r\ndrwx 2 o g 1 Mar 5 1998 d\n");
  EXPECT_NE(run.result.err.find("\n\n"), std::string::npos) << run.result.err;
  EXPECT_EQ(run.result.err.find("Bytes transferred"), std::string::npos);
  EXPECT_FALSE(dir.exists("con"));
}

// LOCALFILE(con) into a pipe: standard output is exactly the bytes the
// server sent (every byte value), for a file, a listing and a control-file
// record; everything the program says goes to standard error.
TEST(FtpProgram, ConsoleDataIsOnlyTheData) {
  const std::string data = test::payload_pattern(70000);
  const std::string transfer = "S: 150 go\nD> connect\nD< @70000\nD: close\nS: 226 ok\n";
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"get", kLogon + "C: type i\nS: 200 ok\n" + kPort + "C: RETR f.bin\n" + transfer,
       {"get", "HOSTFILE(f.bin)", "LOCALFILE(con)"}},
      {"dir", kLogon + "C: type i\nS: 200 ok\n" + kPort + "C: LIST pub\n" + transfer,
       {"dir", "hf=pub", "lf=CON"}},
      {"record", kLogon + "C: type i\nS: 200 ok\n" + kPort + "C: RETR f.bin\n" + transfer,
       {"get", "CONTROLFILE(get.ctl)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write("get.ctl", "file: con f.bin\n");
    ProgramRun run = run_against(dir, c.script, c.args);
    expect_clean(run);
    EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
    EXPECT_TRUE(run.result.out == data) << run.result.out.size() << " bytes";
    EXPECT_FALSE(dir.exists("con"));
  }
  // A failure is told on standard error, and standard output stays empty.
  ScratchDir dir;
  ProgramRun run = run_against(dir, kLogon + "C: type i\nS: 200 ok\n" + kPort + "C: RETR x\nS: 550 No such file\n",
                               {"get", "HOSTFILE(x)", "LOCALFILE(con)"});
  EXPECT_EQ(run.result.exit_code, 80);
  EXPECT_EQ(run.result.out, "");
  EXPECT_NE(run.result.err.find("\nError retrieving FTP file: 550 No such file\n"), std::string::npos)
      << run.result.err;
}

// A plain session refused for want of encryption gets the hint after the
// refusal; a refusal for another reason gets none.
TEST(FtpProgram, RefusalThatWantsTlsHintsAtTheKeyword) {
  const std::string hint = "\nHint: the server wants TLS: try TLS(yes).\n";
  struct Case {
    std::string script;
    int code;
    std::string refusal;
    bool hinted;
  };
  const std::vector<Case> cases = {
      {"S: 220 ready\nC: user anon\nS: 530 Non-anonymous sessions must use encryption.\n", 70,
       "Unexpected FTP error while issuing \"USER\" command: 530 Non-anonymous sessions must use encryption.", true},
      {"S: 220 ready\nC: user anon\nS: 331 pw\nC: pass s3cret\nS: 534 Policy requires SSL.\n", 71,
       "Unexpected FTP error while issuing \"PASS\" command: 534 Policy requires SSL.", true},
      {kLogon + "C: type i\nS: 200 ok\n" + kPort + "C: RETR f\nS: 550 TLS required on the data channel\n", 80,
       "Error retrieving FTP file: 550 TLS required on the data channel", true},
      {"S: 220 ready\nC: user anon\nS: 331 pw\nC: pass s3cret\nS: 530 Login incorrect.\n", 71,
       "Unexpected FTP error while issuing \"PASS\" command: 530 Login incorrect.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    ScratchDir dir;
    ProgramRun run = run_against(dir, c.script, {"get", "HOSTFILE(f)", "LOCALFILE(f)"});
    EXPECT_EQ(run.result.exit_code, c.code) << run.result.out;
    const std::size_t at = run.result.out.find(c.refusal);
    ASSERT_NE(at, std::string::npos) << run.result.out;
    EXPECT_EQ(run.result.out.find(hint) != std::string::npos, c.hinted) << run.result.out;
    if (c.hinted) {
      EXPECT_GT(run.result.out.find(hint), at);
    }
  }
}

// TRACE(yes) says how each transfer moved its bytes, in whole lines on
// standard error only, and the run's tally of fall-backs; the data is the
// same either way.
TEST(FtpProgram, TraceTellsEachTransfersPathOnStandardError) {
  const std::string data = test::payload_pattern(70000);
  const std::string transfer = "S: 150 go\nD> connect\nD< @70000\nD: close\nS: 226 ok\n";
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> args;
    std::string trace;  // standard error, whole
  };
  const std::vector<Case> cases = {
      {"into a file", kLogon + "C: type i\nS: 200 ok\n" + kPort + "C: RETR f.bin\n" + transfer,
       {"get", "HOSTFILE(f.bin)", "LOCALFILE(f.bin)"}, "Trace: RETR f.bin: spliced\nTrace: fall-backs 0\n"},
      {"console", kLogon + "C: type i\nS: 200 ok\n" + kPort + "C: RETR f.bin\n" + transfer,
       {"get", "HOSTFILE(f.bin)", "LOCALFILE(con)"},
       "Trace: RETR f.bin: copied through the program (console)\nTrace: fall-backs 0 (console 1)\n"},
      {"ascii", kLogon + "C: type a\nS: 200 ok\n" + kPort + "C: RETR f.txt\n" + transfer,
       {"get", "HOSTFILE(f.txt)", "LOCALFILE(f.txt)", "TYPE(ascii)"},
       "Trace: RETR f.txt: copied through the program (converted)\nTrace: fall-backs 0 (converted 1)\n"},
      {"upload",
       kLogon + "C: type i\nS: 200 ok\n" + kPort + "C: STOR up.bin\nS: 150 go\nD> connect\nD: recv\nS: 226 ok\n",
       {"put", "LOCALFILE(up.bin)", "HOSTFILE(up.bin)"},
       "Trace: STOR up.bin: sent by read and send, 64 KiB at a time\nTrace: fall-backs 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write("up.bin", data);
    std::vector<std::string> args = c.args;
    args.push_back("TRACE(yes)");
    args.push_back("MESSAGEFILE(none)");
    ProgramRun run = run_against(dir, c.script, args);
    expect_clean(run);
    EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
    EXPECT_EQ(run.result.err, c.trace);
    if (std::string(c.name) == "console") {
      EXPECT_TRUE(run.result.out == data) << run.result.out.size() << " bytes";
    }
    if (std::string(c.name) == "into a file") {
      EXPECT_TRUE(dir.read("f.bin") == data);
    }
  }
  // Without it nothing is said; DEFINE TRACE yes makes it the default, and
  // TRACE(no) still wins over the profile.
  ScratchDir dir;
  const std::string get = kLogon + "C: type i\nS: 200 ok\n" + kPort + "C: RETR f.bin\n" + transfer;
  ProgramRun run = run_against(dir, get, {"get", "HOSTFILE(f.bin)", "LOCALFILE(f.bin)", "MESSAGEFILE(none)"});
  EXPECT_EQ(run.result.exit_code, 0);
  EXPECT_EQ(run.result.err, "");
  ASSERT_EQ(test::run_program(dir.install_program(true), {"define", "trace", "yes"}, {}).exit_code, 0);
  EXPECT_NE(dir.read("brimlet.ini").find("Trace=yes"), std::string::npos) << dir.read("brimlet.ini");
  run = run_against(dir, get, {"get", "HOSTFILE(f.bin)", "LOCALFILE(f.bin)", "MESSAGEFILE(none)"});
  EXPECT_EQ(run.result.err, "Trace: RETR f.bin: spliced\nTrace: fall-backs 0\n");
  run = run_against(dir, get, {"get", "HOSTFILE(f.bin)", "LOCALFILE(f.bin)", "MESSAGEFILE(none)", "TRACE(no)"});
  EXPECT_EQ(run.result.err, "");
}

TEST(FtpProgram, SendRecordsShareOneConnection) {
  ScratchDir dir;
  dir.write("a.txt", "alpha");
  dir.write("c.txt", "gamma\n");
  dir.write("files.ctl",
            "/* three records, the second names a missing file */\n"
            "file: a.txt pub/a.txt\n"
            "to: nobody@example.com\n"
            "FILE: missing.txt pub/m.txt\n"
            "File: \"c.txt\" * TYPE(ascii) HOSTDIR(pub) SITE(chmod 644)\n");
  ProgramRun run = run_against(dir,
                        kLogon + "C: type i\nS: 200 ok\n" + kPort +
                            "C: STOR pub/a.txt\nS: 150 go\nD> connect\nD: recv\nS: 226 ok\n"
                            "C: type a\nS: 200 ok\n" +
                            kPort + "C: STOR pub/c.txt\nS: 150 go\nD> connect\nD: recv\nS: 226 ok\n"
                                    "C: site chmod 644 pub/c.txt\nS: 200 ok\n",
                        {"put", "CONTROLFILE(files.ctl)"}, "0.02", true);
  expect_clean(run);
  EXPECT_EQ(run.result.exit_code, 78) << run.result.out;  // the first failure
  EXPECT_NE(run.result.out.find("Local file was not found (missing.txt)."), std::string::npos) << run.result.out;
  EXPECT_NE(run.result.err.find("Sending File [1 of 4]...a.txt"), std::string::npos);
  EXPECT_NE(run.result.err.find("Sending File [3 of 4]...c.txt"), std::string::npos);
}

TEST(FtpProgram, FailedTransferDoesNotShiftLaterReplies) {
  ScratchDir dir;
  dir.write("get.ctl", "file: one.bin one.bin\nfile: two.bin two.bin\n");
  // Scaled by 0.1: the data connection is awaited 6 s, then the late
  // refusal (at 6.4 s) is read inside the 1 s drain, not as PORT's reply.
  ProgramRun run = run_against(dir,
                        kLogon + "C: type i\nS: 200 ok\n" + kPort +
                            "C: RETR one.bin\nS: 150 go\nW: 6400\nS: 425 Can't open data connection\n" + kPort +
                            "C: RETR two.bin\nS: 150 go\nD> connect\nD< second\nD: close\nS: 226 ok\n",
                        {"get", "CONTROLFILE(get.ctl)"}, "0.1");
  expect_clean(run);
  EXPECT_EQ(run.result.exit_code, 76) << run.result.out;  // the first failure
  // In a control file the failure names its file.
  EXPECT_NE(run.result.out.find("Error FTP data socket was not created. (one.bin)"), std::string::npos)
      << run.result.out;
  EXPECT_FALSE(dir.exists("one.bin"));
  EXPECT_EQ(dir.read("two.bin"), "second");
}

// A transfer that fails at its limit ends within that limit and the short
// wait for the final reply, never a second full limit; the old file stays
// and no temporary is left. Scaled by 0.05: 60 s is 3 s, 10 s is 0.5 s.
TEST(FtpProgram, DataFailuresEndWithinTheirLimitAndTheDrain) {
  struct Case {
    const char* name;
    std::string data_steps;  // after "150 go"
    int code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"stall", "D> connect\nD< start\nW: 4000\n", 72, "Host is not responding."},
      {"missing", "W: 4000\n", 76, "Error FTP data socket was not created."},
      {"foreign", "D> connect-from 127.0.0.2\nD< injected\nW: 4000\n", 76, "Error FTP data socket was not created."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write("keep.bin", "precious");
    ProgramRun run = run_against(dir, kLogon + "C: type i\nS: 200 ok\n" + kPort + "C: RETR f\nS: 150 go\n" + c.data_steps,
                                 {"get", "HOSTFILE(f)", "LOCALFILE(keep.bin)"}, "0.05");
    const long long took = run.elapsed_ms;
    EXPECT_EQ(run.result.exit_code, c.code) << run.result.out;
    EXPECT_NE(run.result.out.find(c.message), std::string::npos) << run.result.out;
    EXPECT_GE(took, 3000);
    EXPECT_LT(took, 3000 + 500 + 1500) << "a second limit was waited out";
    EXPECT_EQ(dir.read("keep.bin"), "precious");
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      EXPECT_NE(e.path().filename().string().rfind(".keep.bin", 0), 0u) << "a temporary was left";
  }
}

TEST(FtpProgram, MalformedRecordsKeepTheirNumbers) {
  ScratchDir dir;
  dir.write("del.ctl", "file: a.txt\nfile:    \nfile: c.txt trailing words\n file: not-a-record\n");
  ProgramRun run = run_against(dir, kLogon + "C: dele a.txt\nS: 550 busy\nC: dele c.txt\nS: 250 ok\n",
                        {"del", "CONTROLFILE(del.ctl)"}, "0.02", true);
  expect_clean(run);
  EXPECT_EQ(run.result.exit_code, 82) << run.result.out;  // the first failure
  EXPECT_NE(run.result.out.find("Control file record [2] is not formatted correctly."), std::string::npos);
  EXPECT_NE(run.result.err.find("Deleting File [3 of 3]...c.txt"), std::string::npos);
  EXPECT_NE(run.result.out.find("Host error issuing \"DELE\" command: 550 busy"), std::string::npos);
}

// A host listing needs no temporary space: a wildcard operation works with
// the temporary directory read-only (its listing once went through a file
// there, and a busy disk held every directory of a synchronisation up).
TEST(FtpProgram, ListingsNeedNoTemporaryDirectory) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.file("tmp"));
  if (::mount("tmpfs", dir.file("tmp").c_str(), "tmpfs", MS_RDONLY, "size=16k") != 0)
    GTEST_SKIP() << "cannot mount a read-only tmpfs here";
  struct Unmount {
    std::string path;
    ~Unmount() {
      ::umount2(path.c_str(), MNT_DETACH);
      ::unsetenv("TMPDIR");
    }
  } unmount{dir.file("tmp")};
  ::setenv("TMPDIR", dir.file("tmp").c_str(), 1);
  ProgramRun run = run_against(dir,
                               kLogon + kPort +
                                   "C: LIST pub/*.txt\nS: 150 here\nD> connect\n"
                                   "D< -rw-r--r-- 1 o g 5 Mar  5 14:07 a.txt\\r\\n\nD: close\nS: 226 ok\n"
                                   "C: dele pub/a.txt\nS: 250 ok\n",
                               {"delete", "HOSTFILE(pub/*.txt)"});
  expect_clean(run);
  EXPECT_EQ(run.result.exit_code, 0) << run.result.out;
}

TEST(FtpProgram, RenameRecordsReturnTheFirstFailure) {
  ScratchDir dir;
  dir.write("ren.ctl", "file: docs/old.txt new.txt\nfile: a b\n");
  ProgramRun run = run_against(dir,
                        kLogon + "C: rnfr docs/old.txt\nS: 350 ok\nC: rnto docs/new.txt\nS: 250 ok\n"
                                 "C: rnfr a\nS: 550 no\n",
                        {"ren", "CONTROLFILE(ren.ctl)"});
  expect_clean(run);
  EXPECT_EQ(run.result.exit_code, 83);
}

TEST(FtpProgram, ConnectionRefusedAfterThreeAttempts) {
  ScratchDir dir;
  int port = test::refused_port();
  std::string program = dir.install_program(true);
  RunOptions options;
  options.cwd = dir.path();
  RunResult r = test::run_program(program,
                                  {"--time-scale=0.02", "ftp", "del", "HOST(127.0.0.1)",
                                   "PORT(" + std::to_string(port) + ")", "USERID(u)", "PASSWORD(p)", "HOSTFILE(x)"},
                                  options);
  EXPECT_EQ(r.exit_code, 50);
  EXPECT_NE(r.out.find("Could not connect to host [127.0.0.1]"), std::string::npos);
}

}  // namespace
}  // namespace brimlet

namespace brimlet {
namespace {

// A name that does not resolve is said so, once: no further attempts.
TEST(FtpProgram, UnresolvableHostIsNotRetried) {
  ScratchDir dir;
  std::string program = dir.install_program(true);
  RunOptions options;
  options.cwd = dir.path();
  RunResult r = test::run_program(program,
                                  {"--time-scale=0.02", "ftp", "get", "HOST(no-such-host.invalid)", "USERID(a)",
                                   "PASSWORD(b)", "HOSTFILE(x)", "LOCALFILE(x)"},
                                  options);
  EXPECT_EQ(r.exit_code, 50);
  EXPECT_NE(r.out.find("Could not resolve host [no-such-host.invalid]."), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("Re-Trying"), std::string::npos) << r.err;
  EXPECT_FALSE(dir.exists("x"));
}

}  // namespace
}  // namespace brimlet

#include "harness/test_ca.h"

namespace brimlet {
namespace {

// The program with only the arguments given (the URL names host and user).
RunResult run_url(const ScratchDir& dir, std::vector<std::string> args) {
  std::string program = dir.install_program(true);
  args.insert(args.begin(), {"--time-scale=0.02", "ftp"});
  RunOptions options;
  options.cwd = dir.path();
  options.limit_ms = 20000;
  return test::run_program(program, args, options);
}

void expect_no_secret(const RunResult& r, const std::string& secret) {
  EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
}

// ftp:// URLs with a name without dots, "[::1]", a port and "user:pass@":
// no prompt (standard input is closed), the decoded path, the login from
// the URL, the password never shown, and QUIT at the end.
TEST(FtpProgram, UrlsNameHostPortAndLogin) {
  {
    ScratchDir dir;
    Peer server("S: 220 ready\nC: user anna\nS: 331 pw\nC: pass p@ss:w\nS: 230 in\n" + test::kTypeI + kPort +
                        "C: RETR /pub/my file.txt\nS: 150 go\nD> connect\nD< hello\nD: close\nS: 226 ok\n", 8000);
    RunResult r = run_url(dir, {"get", "hf=ftp://anna:p%40ss%3Aw@localhost:" + std::to_string(server.port()) +
                                           "/pub/my%20file.txt", "lf=out.txt"});
    server.finish();
    for (const auto& e : server.errors()) ADD_FAILURE() << "server: " << e;
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(dir.read("out.txt"), "hello");
    EXPECT_TRUE(server.quit_seen());
    expect_no_secret(r, "p@ss");
    expect_no_secret(r, "p%40ss");
  }
  if (!test::ipv6_loopback_available()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  ScratchDir dir;
  Peer server("S: 220 ready\nC: user anna\nS: 331 pw\nC: pass s3cret\nS: 230 in\n" + test::kTypeI +
                          "C: EPRT |2|::1|*\nS: 200 ok\nC: LIST /\nS: 150 go\nD> connect\nD< -rw-r--r-- 1 o g 1 Mar  5 14:07 a\\r\\n\n"
                          "D: close\nS: 226 ok\n",
                      8000, true);
  RunResult r = run_url(dir, {"dir", "hf=ftp://anna@[::1]:" + std::to_string(server.port()), "lf=list.txt",
                              "PASSWORD(s3cret)"});
  server.finish();
  for (const auto& e : server.errors()) ADD_FAILURE() << "server: " << e;
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(dir.read("list.txt"), "-rw-r--r-- 1 o g 1 Mar  5 14:07 a\r\n");
  EXPECT_TRUE(server.quit_seen());
}

// ftps:// is TLS from the first byte, at the URL's port, to the name the
// URL gives (checked against the certificate), the login inside it.
TEST(FtpProgram, FtpsUrlIsImplicitTls) {
  const test::TestCa& ca = test::TestCa::get();
  // The handshake, then the login inside it; our peer never says 230.
  Peer peer("T: accept\nR: 220 ready\nC: user anna\nR: 331 pw\nC: pass pw!\nR: 331 pw\nH:\n");
  ScratchDir dir;
  RunResult r = run_url(dir, {"get", "hf=ftps://anna:pw%21@localhost:" + std::to_string(peer.port()) + "/f",
                              "lf=x", "CACERT(" + ca.ca_file() + ")"});
  test::expect_played(peer);
  EXPECT_EQ(r.exit_code, 71) << r.out;
  expect_no_secret(r, "pw!");
}

}  // namespace
}  // namespace brimlet

namespace brimlet {
namespace {

// On a terminal a batch's transfers redraw one line: the design's text,
// which file of the batch, the bytes of the announced size, the rate and
// the time left. Off a terminal nothing of it: the design's lines alone.
TEST(FtpProgram, ProgressLineOnATerminalNamesTheFileOfTheBatch) {
  ScratchDir dir;
  dir.write("get.ctl", "file: a.bin a.bin\nfile: b.bin b.bin\n");
  auto paced = [](const std::string& name) {
    return kPort + "C: RETR " + name + "\nS: 150 here (140000 bytes)\nD> connect\nD< @70000\nW: 250\nD< @70000\n" +
           "D: close\nS: 226 done\n";
  };
  const std::string script = kLogon + "C: type i\nS: 200 ok\n" + paced("a.bin") + paced("b.bin");
  ProgramRun run = run_against(dir, script, {"get", "CONTROLFILE(get.ctl)"}, "0.02", true);
  expect_clean(run);
  ASSERT_EQ(run.result.exit_code, 0) << run.result.out;
  const std::string& err = run.result.err;
  // The lines as drawn, padding and carriage returns removed.
  std::vector<std::string> lines;
  for (std::size_t start = 0, cr; (cr = err.find('\r', start)) != std::string::npos; start = cr + 1) {
    std::string line = err.substr(start, cr - start);
    line.erase(line.find_last_not_of(' ') + 1);
    if (line.find("] file ") != std::string::npos || line.find("]  file ") != std::string::npos)
      lines.push_back(line);
  }
  for (const char* file : {" file 1 of 2 ", " file 2 of 2 "}) {
    const auto drawn = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(file) != std::string::npos && l.find("/s ") != std::string::npos;
    });
    ASSERT_NE(drawn, lines.end()) << file << " in " << err;
    EXPECT_EQ(drawn->rfind("[Bytes transferred: ", 0), 0u) << *drawn;
    EXPECT_NE(drawn->find("% "), std::string::npos) << *drawn;
    EXPECT_NE(drawn->find(" KiB"), std::string::npos) << *drawn;
    EXPECT_NE(drawn->find(" left"), std::string::npos) << *drawn;
  }
  for (const std::string& l : lines) EXPECT_LE(l.size(), 79u) << l;
  EXPECT_NE(err.find("[Bytes transferred: 140000 (done)]"), std::string::npos);

  ProgramRun piped = run_against(dir, script, {"get", "CONTROLFILE(get.ctl)", "REPLACE(y)"});
  expect_clean(piped);
  EXPECT_EQ(piped.result.err.find("file 1 of 2"), std::string::npos) << piped.result.err;
  EXPECT_EQ(piped.result.err.find("/s"), std::string::npos) << piped.result.err;
  EXPECT_EQ(piped.result.err.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace brimlet
