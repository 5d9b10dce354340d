// The real program and the local files it writes: links planted by another
// user, and runs interrupted by a signal in the middle of a retrieval.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ftp/ftp_script.h"
#include "harness/harness.h"
#include "harness/other_user.h"
#include "http/http_script.h"
#include "mail/mail_script.h"

namespace brimlet {
namespace {

using test::OtherUser;
using test::RunOptions;
using test::RunResult;
using test::ScratchDir;
using test::Peer;

using test::kLogon;
using test::kPort;

// The command words go in right after "ftp" and the connection options follow, so callers that put
// an option such as --time-scale at the front of the result still get a valid order. HOST, USERID
// and PASSWORD are fixed to match the scripted logon; the port varies because each test has its
// own server.
std::vector<std::string> ftp_args(int port, std::vector<std::string> words) {
  std::vector<std::string> args = {"ftp"};
  args.insert(args.end(), words.begin(), words.end());
  for (std::string w : {"HOST(127.0.0.1)", "USERID(anon)", "PASSWORD(s3cret)"}) args.push_back(w);
  args.push_back("PORT(" + std::to_string(port) + ")");
  return args;
}

// The mail file is passed on as given: a bare name is resolved against the working directory of
// the run, while the link tests pass a full path. The user and password must match those given to
// box.logon in the server script.
std::vector<std::string> pop3_args(int port, const std::string& mail_file) {
  return {"email", "retrieve", "host(127.0.0.1)", "port(" + std::to_string(port) + ")", "userid(me)",
          "password(pw)", "localfile(" + mail_file + ")"};
}

// Lists one directory without descending, hidden names included, so a leftover such as
// ".big.bin.xyz" shows up in a comparison. Directory iteration has no set order, hence the sort;
// the lists compared with it must be sorted too.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------- signals

// The program started with fork and exec, so the test can signal it while
// it runs; output goes to files beside the scratch directory.
class Running {
 public:
  // Takes args by value because execv needs pointers to writable strings that this object can own
  // until the call. All strings and the pointer array are built before the fork, which leaves the
  // child with little more than system calls to make.
  Running(const std::string& program, const std::string& cwd, std::vector<std::string> args,
          bool hup_ignored = false) {
    // The program's path becomes argv[0]. It has to go in before the pointers are collected, as an
    // insertion moves the strings and would leave earlier pointers dangling.
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // An absolute or relative path is worked out before the fork, and the child opens it before
    // its chdir, so the log lands in logs_ and not in the directory under test.
    const std::string out = logs_.file("out");
    pid_ = ::fork();
    if (pid_ == 0) {
      int in = ::open("/dev/null", O_RDONLY);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Status 120 means the setup failed and 121 that execv did, so shell_status tells these
      // apart from the program's own codes. The child leaves with _exit, which skips the exit
      // handlers and stream buffers it inherited from the test process.
      if (in < 0 || o < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(o, 2) < 0 || ::chdir(cwd.c_str()) != 0)
        ::_exit(120);
      // As nohup starts a program.
      if (hup_ignored) ::signal(SIGHUP, SIG_IGN);
      ::execv(argv[0], argv.data());
      ::_exit(121);
    }
  }
  // Ends and collects a child that a failed ASSERT left running, so no process outlives its test.
  // The check on pid_ matters: after shell_status or a failed fork it is -1, and kill with -1
  // would signal every process the caller may signal.
  ~Running() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // Polls `ready` for up to `limit_ms`.
  static bool wait_until(const std::function<bool()>& ready, int limit_ms = 10000) {
    // Counts only the time slept, 10 ms a turn: the default limit of 10000 gives up to 1000
    // checks, and slow checks stretch the real time beyond it.
    for (int waited = 0; waited < limit_ms; waited += 10) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the final sleep, so a condition met during that sleep still counts. With
    // a limit of 0 this is the only check.
    return ready();
  }
  // For use before shell_status has collected the child, since pid_ no longer names a process
  // afterwards.
  void send(int signal_number) const { ::kill(pid_, signal_number); }
  // With WNOHANG, waitpid gives 0 while the child has not ended. If it has ended, this call
  // collects its status and shell_status can no longer obtain it, so a false answer should end the
  // test.
  [[nodiscard]] bool still_running() {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  // The status as the shell reports it (128 + the signal for one that
  // ended the program), or -1 when it did not end in time.
  int shell_status(int limit_ms = 10000) {
    int status = 0;
    // Polls instead of blocking, so a program that ignores the signal makes the test fail after
    // the limit and does not hang it. The status is filled in by the same call that reports the
    // end.
    bool ended = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit_ms);
    if (!ended) return -1;
    // The child has been collected and the kernel may reuse its number, so the destructor must not
    // signal it.
    pid_ = -1;
    // SIGINT is 2, so a run ended by it gives 130; SIGTERM, 15, gives 143. A program that catches
    // the signal and exits with 130 itself gives the same result, as it would in a shell.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  [[nodiscard]] std::string output() const { return logs_.read("out"); }

 private:
  // A directory of its own, apart from the one the program works in: the tests compare that
  // directory's full list of names, and the log would appear there as an extra file.
  ScratchDir logs_;
  pid_t pid_ = -1;
};

// Selects the target's name, the server and the sign that data has arrived. The two retrievals
// write differently: the file goes through a temporary one, the mail directly into its target.
enum class Retrieval { ftp_file, mail_file };

struct InterruptCase {
  const char* name;
  Retrieval retrieval;
  int signal_number;
  bool hup_ignored_at_start;  // a SIGHUP first, which must change nothing
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

// The parameter carries the whole scenario, so a further signal or retrieval needs a new row in
// the suite and no new test body.
class Interrupted : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(Interrupted, LeavesTheTargetAsItWasAndNoTemporaryFile) {
  const InterruptCase& c = GetParam();
  ScratchDir dir;
  const std::string program = dir.install_program();
  const bool ftp = c.retrieval == Retrieval::ftp_file;
  const std::string target = ftp ? "big.bin" : "mail.txt";
  const std::string before = ftp ? "old contents" : "old mail\r\n";
  // The target must exist beforehand: this shows that an interrupted run keeps or restores the old
  // contents, where a missing file could only show that nothing was created.
  dir.write(target, before);

  // A server that sends part of the data and then stalls.
  std::unique_ptr<Peer> ftp_server;
  std::unique_ptr<Peer> pop3_server;
  std::vector<std::string> args;
  std::function<bool()> data_arrived;
  if (ftp) {
    // The server gives 100000 bytes and neither closes the data connection nor sends the final
    // 226, so the retrieval cannot complete before the signal comes.
    ftp_server = std::make_unique<Peer>(
        kLogon + "C: type i\nS: 200 ok\n" + kPort + "C: RETR big.bin\nS: 150 go\nD> connect\nD< @100000\nW: 3000\n",
        8000);
    args = ftp_args(ftp_server->port(), {"get", "HOSTFILE(big.bin)", "LOCALFILE(big.bin)"});
    // Looks for the temporary file beside the target by its prefix ".big.bin.", as the rest of its
    // name is not fixed. Waiting for the full 100000 bytes makes sure that the signal finds a file
    // that needs removing.
    data_arrived = [&] {
      for (const std::string& name : names_in(dir.path()))
        if (name.rfind(".big.bin.", 0) == 0 && std::filesystem::file_size(dir.file(name)) == 100000) return true;
      return false;
    };
  } else {
    // The 200 lines come to 7690 bytes: 36 fixed characters in each, line end included, plus 490
    // digits. Half of that still holds the Subject header, which is what the wait below looks for.
    std::string body;
    for (int i = 0; i < 200; ++i) body += "line " + std::to_string(i) + " of a message that never ends\r\n";
    // Half of the message, then nothing until the run is interrupted.
    const test::Pop3Box box({"From: a@x.example\r\nSubject: stalled\r\n\r\n" + body});
    const std::string wire = box.response(1);
    pop3_server = std::make_unique<Peer>(box.logon("me", "pw") + box.stat() + "C: RETR 1\n" +
                                         box.bytes(wire.substr(0, wire.size() / 2)) + "W: 20000\n");
    args = pop3_args(pop3_server->port(), "mail.txt");
    // This reads the target itself, so the new message is already in mail.txt when the signal
    // comes. The later comparison with the old mail thus proves that the program takes the added
    // part out again.
    data_arrived = [&] { return dir.read("mail.txt").find("Subject: stalled") != std::string::npos; };
  }

  Running run(program, dir.path(), args, c.hup_ignored_at_start);
  // A signal sent before the data arrived would test an idle program with nothing to clean up. On
  // failure the program's output is shown, since it may have ended early.
  ASSERT_TRUE(Running::wait_until(data_arrived)) << run.output();
  if (c.hup_ignored_at_start) {
    run.send(SIGHUP);
    // A signal takes effect some time after kill returns; the pause gives a program that wrongly
    // reacts to SIGHUP time to end before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(run.still_running()) << run.output();
  }
  run.send(c.signal_number);
  EXPECT_EQ(run.shell_status(), 128 + c.signal_number) << run.output();
  EXPECT_EQ(dir.read(target), before);
  // The installed program, its profile and the target are all that may remain. Any temporary file
  // adds a name and breaks the comparison, whatever it is called.
  std::vector<std::string> expected = {"brimlet", "brimlet.ini", target};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
}

// The row with SIGHUP ignored expects the end to come from SIGTERM, so status 143; had SIGHUP
// ended the run, it would be 129. The names become part of the test names, for which googletest
// accepts letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Signals, Interrupted,
    ::testing::Values(InterruptCase{"FtpGetSigint", Retrieval::ftp_file, SIGINT, false},
                      InterruptCase{"FtpGetSigterm", Retrieval::ftp_file, SIGTERM, false},
                      InterruptCase{"FtpGetSighup", Retrieval::ftp_file, SIGHUP, false},
                      InterruptCase{"FtpGetSighupIgnoredAtStart", Retrieval::ftp_file, SIGTERM, true},
                      InterruptCase{"MailFileSigint", Retrieval::mail_file, SIGINT, false},
                      InterruptCase{"MailFileSigterm", Retrieval::mail_file, SIGTERM, false}),
    [](const ::testing::TestParamInfo<InterruptCase>& p) { return std::string(p.param.name); });

// With RESUME(yes) an interrupt leaves the partial file and its record, and
// the next run continues where the signal cut the first.
class InterruptedResume : public ::testing::TestWithParam<int> {};

TEST_P(InterruptedResume, KeepsThePartialForTheNextRun) {
  const int signal_number = GetParam();
  ScratchDir dir;
  const std::string program = dir.install_program();
  dir.write("big.bin", "old contents");
  const std::string features = "C: FEAT\nS: 211-Features:\nS:  MLST type*;size*;modify*;\nS: 211 End\n";
  // Size and modification time identify the version on the server. Both runs get the same facts,
  // which lets the second one continue; the values also reappear in the record checked between the
  // runs.
  const std::string facts =
      "C: MLST big.bin\nS: 250-Listing\nS:  type=file;size=200000;modify=20240102030405; big.bin\nS: 250 End\n";
  // One server for both runs: the record names it by its port.
  const std::string whole = test::payload_pattern(200000);
  // Two sessions in one script, divided by "A: accept". The first stalls after 100000 bytes; the
  // second expects REST 100000 and then supplies the other half of the pattern, so a run that
  // starts again from zero departs from the script.
  Peer server(kLogon + "C: type i\nS: 200 ok\n" + features + facts + kPort +
                  "C: RETR big.bin\nS: 150 go\nD> connect\nD< @100000\nW: 3000\nA: accept\n" + kLogon +
                  "C: type i\nS: 200 ok\n" + features + facts + kPort +
                  "C: REST 100000\nS: 350 ok\nC: RETR big.bin\nS: 150 go\nD> connect\nD< " +
                  test::escaped(whole.substr(100000)) + "\nD: close\nS: 226 ok\n",
              8000);
  // Both runs use the same arguments, so the second finds the partial file through the same
  // server, host file and local file.
  const std::vector<std::string> args =
      ftp_args(server.port(), {"get", "HOSTFILE(big.bin)", "LOCALFILE(big.bin)", "RESUME(yes)"});
  {
    Running run(program, dir.path(), args, false);
    ASSERT_TRUE(Running::wait_until([&] {
      // The partial file has a fixed name here, unlike the temporary file of a plain retrieval,
      // because a later run must be able to find it.
      return dir.exists(".big.bin.part") && std::filesystem::file_size(dir.file(".big.bin.part")) == 100000;
    })) << run.output();
    run.send(signal_number);
    EXPECT_EQ(run.shell_status(), 128 + signal_number) << run.output();
  }
  // New data stays in the partial file until it is complete, so the target keeps its old contents
  // between the runs.
  EXPECT_EQ(dir.read("big.bin"), "old contents");
  EXPECT_NE(dir.read(".big.bin.part.info").find("size 200000\nmodify 20240102030405\n"), std::string::npos);
  RunOptions options;
  options.cwd = dir.path();
  RunResult r = test::run_program(program, args, options);
  test::expect_played(server);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 200000 bytes.
  // Equality needs both halves in the right place: a second half written at offset 0, or a gap,
  // would show here.
  EXPECT_TRUE(dir.read("big.bin") == whole);
  // Once the retrieval is complete, the partial file and its record must both be gone.
  std::vector<std::string> expected = {"big.bin", "brimlet", "brimlet.ini"};
  EXPECT_EQ(names_in(dir.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedResume, ::testing::Values(SIGINT, SIGTERM, SIGHUP));

// ---------------------------------------------------------------- links

enum class Writer { ftp_get, http_get, email_retrieve, message_file, report_file };

// A directory everyone may write to, with the sticky bit, as /tmp.
void make_shared(const std::string& path, uid_t owner, gid_t group) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(path.c_str(), 01777), 0);
  ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
}

// One run that writes `path` as `writer` does: the target of a retrieval,
// or the message file of one the server refuses. With `refused` the server
// expects nothing after the logon (nothing at all for a message file). The
// lines the server received go to `received`.
RunResult run_writer(Writer writer, const std::string& program, const std::string& cwd, const std::string& path,
                     bool refused, std::vector<std::string>& received) {
  RunOptions options;
  options.cwd = cwd;
  options.limit_ms = 20000;
  // Where nothing may connect, the server need not wait long to see it.
  const int stall_ms = refused ? 500 : 3000;
  RunResult r;
  switch (writer) {
    // A refused target ends the script after the logon and the type command, so a PORT or RETR
    // from the program counts as a server error.
    case Writer::ftp_get: {
      Peer server(kLogon + "C: type i\nS: 200 ok\n" +
                              (refused ? std::string()
                                       : kPort + "C: RETR data.bin\nS: 150 go\nD> connect\nD< server data\\n\n"
                                                 "D: close\nS: 226 ok\n"),
                          stall_ms);
      std::vector<std::string> args = ftp_args(server.port(), {"get", "HOSTFILE(data.bin)", "LOCALFILE(" + path + ")"});
      args.insert(args.begin(), "--time-scale=0.05");
      r = test::run_program(program, args, options);
      // The server has to finish before its received lines and errors are read, as it plays its
      // script alongside the program.
      server.finish();
      received = server.received();
      for (const auto& e : server.errors()) ADD_FAILURE() << "server: " << e;
      break;
    }
    case Writer::http_get: {
      Peer peer(refused ? "N: 10000" : test::http_exchange(test::http_reply("200 OK", "server data\n")));
      r = test::run_program(program,
                            {"--time-scale=0.05", "http", "get", "hostfile(http://" + peer.address() + "/data.bin)",
                             "localfile(" + path + ")"},
                            options);
      test::expect_played(peer);
      // Keeps just the request line, so that callers can compare its first four characters as they
      // do with FTP and POP3 commands.
      for (const std::string& request : peer.requests()) received.push_back(test::request_line(request));
      break;
    }
    case Writer::email_retrieve: {
      // A refused target is refused before anything connects.
      const test::Pop3Box box({"Subject: one\r\n\r\nserver data\r\n"});
      Peer server(refused ? "N: 10000" : box.logon("me", "pw") + box.stat() + box.retr(1) + box.quit());
      std::vector<std::string> args = pop3_args(server.port(), path);
      args.insert(args.begin(), "--time-scale=0.05");
      r = test::run_program(program, args, options);
      test::expect_played(server);
      received = server.received();
      break;
    }
    case Writer::message_file:
    // The file under test is the message or report file, not the retrieved one. The 550 reply
    // makes the retrieval fail on purpose, giving a known error text to look for in that file.
    case Writer::report_file: {
      Peer server(refused ? "N: 500"
                                  : kLogon + "C: type i\nS: 200 ok\n" + kPort + "C: RETR data.bin\nS: 550 No such file\n",
                          stall_ms);
      const std::string keyword = writer == Writer::report_file ? "REPORT(" : "MESSAGEFILE(";
      std::vector<std::string> args =
          ftp_args(server.port(), {"get", "HOSTFILE(data.bin)", "LOCALFILE(got.bin)", keyword + path + ")"});
      args.insert(args.begin(), "--time-scale=0.05");
      r = test::run_program(program, args, options);
      server.finish();
      received = server.received();
      for (const auto& e : server.errors()) ADD_FAILURE() << "server: " << e;
      break;
    }
  }
  return r;
}

// A link in the shared directory is followed if the caller or the directory's owner made it.
// Root's directory with the other user's link is refused; the other user's directory with root's
// link, or with that user's own link, is accepted. The caller is root in these tests.
struct LinkCase {
  const char* name;
  Writer writer;
  bool shared_is_others;  // the sticky directory belongs to the other user
  bool link_is_others;    // the link in it does
  int code;
  // May hold "{link}", which the test replaces with the real path, unknown until the scratch
  // directory exists. An empty text matches any output.
  const char* shown;      // in the output
  const char* victim;     // the linked file's content afterwards ("" : unchanged)
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class PlantedLink : public ::testing::TestWithParam<LinkCase> {};

// In a sticky world-writable directory, "report.txt" links to a file of the
// caller's that only the caller may write.
TEST_P(PlantedLink, IsFollowedOnlyWhenTheRuleAllows) {
  const LinkCase& c = GetParam();
  OtherUser other;
  if (!other.available) GTEST_SKIP() << "needs root and the user nobody, to make a link as another user";
  ScratchDir dir;
  const std::string program = dir.install_program(true);
  const std::string shared = dir.file("shared");
  ASSERT_NO_FATAL_FAILURE(make_shared(shared, c.shared_is_others ? other.uid : 0, c.shared_is_others ? other.gid : 0));
  ASSERT_EQ(::mkdir(dir.file("private").c_str(), 0700), 0);
  const std::string victim = dir.file("private/victim.txt");
  const std::string original = "the caller's own file\n";
  test::write_file(victim, original);
  if (c.link_is_others) {
    ASSERT_TRUE(other.link(shared, victim, "report.txt"));
  } else {
    ASSERT_EQ(::symlink(victim.c_str(), (shared + "/report.txt").c_str()), 0);
  }
  const std::string link = shared + "/report.txt";

  std::vector<std::string> received;
  // An empty expected content doubles as the sign of a refusal, and so picks the server script in
  // which no retrieval takes place.
  RunResult r = run_writer(c.writer, program, dir.path(), link, *c.victim == '\0', received);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, c.code) << r.out;
  std::string shown = c.shown;
  if (std::size_t at = shown.find("{link}"); at != std::string::npos) shown.replace(at, 6, link);
  EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
  struct stat st {};
  // Uses lstat to examine the link itself. A program that renamed a new file over the name would
  // leave a regular file here, even with the right contents.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // Both directories are checked for leftovers, since a temporary file could lie beside the link
  // or beside the file it leads to.
  EXPECT_EQ(names_in(shared), std::vector<std::string>{"report.txt"});
  EXPECT_EQ(names_in(dir.file("private")), std::vector<std::string>{"victim.txt"});
  const std::string now = test::read_file(victim);
  if (*c.victim == '\0') {
    EXPECT_EQ(now, original);
    // Refused before any data was asked for (HTTP sends its request
    // before it opens the target).
    if (c.writer != Writer::http_get) {
      for (const std::string& line : received) EXPECT_NE(line.substr(0, 4), "RETR") << line;
    }
  } else {
    EXPECT_NE(now.find(c.victim), std::string::npos) << now;
  }
}

// Code 80 belongs to the failed retrieval that the message and report cases provoke. The mail case
// ends with 1, the count of its single message, and its refusal with -77, which an exit status of
// eight bits shows as 179.
INSTANTIATE_TEST_SUITE_P(
    Links, PlantedLink,
    ::testing::Values(
        // The message file is judged before anything connects.
        LinkCase{"MessageFileRefused", Writer::message_file, false, true, 77,
                 "\nRefusing to follow the link {link} (owned by another user).\n", ""},
        LinkCase{"MessageFileOfTheCaller", Writer::message_file, true, false, 80, "",
                 "Error retrieving FTP file: 550 No such file"},
        // So is the report.
        LinkCase{"ReportFileRefused", Writer::report_file, false, true, 77,
                 "Refusing to follow the link {link} (owned by another user).", ""},
        LinkCase{"ReportFileOfTheCaller", Writer::report_file, true, false, 80, "",
                 "\"message\":\"Error retrieving FTP file: 550 No such file\""},
        // The clients report a refused target with their own open error.
        LinkCase{"FtpGetRefused", Writer::ftp_get, false, true, 77, "(owned by another user).", ""},
        LinkCase{"HttpGetRefused", Writer::http_get, false, true, 77, "(owned by another user).", ""},
        // A failed retrieval's code, negated as for any counting command.
        LinkCase{"EmailRetrieveRefused", Writer::email_retrieve, false, true, 256 - 77,
                 "(owned by another user).", ""},
        LinkCase{"FtpGetThroughTheCallersLink", Writer::ftp_get, true, false, 0, "", "server data\n"},
        LinkCase{"HttpGetThroughTheDirectoryOwnersLink", Writer::http_get, true, true, 0, "", "server data\n"},
        LinkCase{"EmailRetrieveThroughTheCallersLink", Writer::email_retrieve, true, false, 1, "",
                 "server data\r\n"}),
    [](const ::testing::TestParamInfo<LinkCase>& p) { return std::string(p.param.name); });

// Every local file the program reads follows the same rule: in a sticky
// world-writable directory, "report.txt" is another user's link to a file
// of the caller's. Nothing of that file may be sent, trusted or obeyed.
enum class Reader {
  ftp_send, ftp_send_all, sync_host, sync_host_recursive, note_file, note_text, recipient_file, ca_file,
  control_file, job_file, proxy_ignore_file, profile, define_profile
};

// No expected code or text is needed, as every reader must end with 77 and the same refusal
// message.
struct ReadCase {
  const char* name;
  Reader reader;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class PlantedForReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PlantedForReading, IsRefusedAndNothingIsSent) {
  const ReadCase& c = GetParam();
  OtherUser other;
  if (!other.available) GTEST_SKIP() << "needs root and the user nobody, to make a link as another user";
  ScratchDir dir;
  std::string program = dir.install_program(true);
  const std::string shared = dir.file("shared");
  ASSERT_NO_FATAL_FAILURE(make_shared(shared, 0, 0));
  ASSERT_EQ(::mkdir(dir.file("private").c_str(), 0700), 0);
  const std::string victim = dir.file("private/secret.txt");
  const std::string secret = "the caller's own secret\n";
  test::write_file(victim, secret);
  // The profile is found by its fixed name beside the program, so for these readers the planted
  // link must bear that name; the others receive the link's path or directory as an argument.
  const std::string planted = c.reader == Reader::profile || c.reader == Reader::define_profile ? "brimlet.ini"
                                                                                                  : "report.txt";
  ASSERT_TRUE(other.link(shared, victim, planted));
  const std::string link = shared + "/" + planted;
  if (c.reader == Reader::profile || c.reader == Reader::define_profile) {
    // The program itself lives in the shared directory, its profile beside it.
    std::filesystem::copy_file(program, shared + "/brimlet");
    program = shared + "/brimlet";
  }

  // FTP gets as far as its logon; everything else is refused before any
  // connection.
  const bool ftp_store = c.reader == Reader::ftp_send || c.reader == Reader::ftp_send_all ||
                         c.reader == Reader::sync_host || c.reader == Reader::sync_host_recursive;
  const bool syncs = c.reader == Reader::sync_host || c.reader == Reader::sync_host_recursive;
  std::string script = "N: 500";
  if (ftp_store) {
    script = kLogon + "C: type i\nS: 200 ok\n";
    // The empty listing makes report.txt look missing on the server, so synchronizing has a reason
    // to send it. The refusal is then due to the link and not to there being nothing to do.
    if (syncs) script += kPort + "C: LIST\nS: 150 ok\nD> connect\nD< total 0\\r\\n\nD: close\nS: 226 ok\n";
  }
  Peer server(script, 1500);
  const std::string port = "PORT(" + std::to_string(server.port()) + ")";
  const std::vector<std::string> ftp = {"HOST(127.0.0.1)", "USERID(anon)", "PASSWORD(s3cret)", port};
  const std::vector<std::string> mail = {"email", "send", "host(127.0.0.1)", port, "from(a@example.test)",
                                         "subject(s)"};
  // Copies its first list, so the shared connection and mail options can be reused for any reader
  // without being changed.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<std::string> args;
  switch (c.reader) {
    case Reader::ftp_send:
      args = with({"ftp", "send", "LOCALFILE(" + link + ")"}, ftp);
      break;
    case Reader::ftp_send_all:
      // The pattern finds the link by scanning the directory, so this covers names the program
      // discovers itself, not just those typed by the caller.
      args = with({"ftp", "sendall", "LOCALFILE(" + shared + "/*.txt)"}, ftp);
      break;
    case Reader::sync_host:
      args = with({"ftp", "synchronizehost", "LOCALDIR(" + shared + ")"}, ftp);
      break;
    case Reader::sync_host_recursive:
      args = with({"ftp", "synchronizehost", "LOCALDIR(" + shared + ")", "RECURSIVE(yes)"}, ftp);
      break;
    case Reader::note_file:
      args = with(mail, {"to(b@example.test)", "notefile(" + link + ")"});
      break;
    case Reader::note_text:
      // A path given as the note's text is expected to be treated as a file to read, just as the
      // recipient below may name a file of addresses. Both therefore fall under the link rule.
      args = with(mail, {"to(b@example.test)", "notetext(" + link + ")"});
      break;
    case Reader::recipient_file:
      args = with(mail, {"to(" + link + ")", "notetext(hello)"});
      break;
    case Reader::ca_file:
      args = {"http", "get", "HOSTFILE(https://127.0.0.1:" + std::to_string(server.port()) + "/f)",
              "LOCALFILE(got.txt)", "CACERT(" + link + ")"};
      break;
    case Reader::control_file:
      args = with({"ftp", "get", "CONTROLFILE(" + link + ")"}, ftp);
      break;
    case Reader::job_file:
      args = {link};
      break;
    case Reader::proxy_ignore_file:
      // The proxy is the test's own server, so a request sent despite the unreadable ignore list
      // would arrive there and count as an error.
      args = {"http", "get", "HOSTFILE(http://example.test/f)", "LOCALFILE(got.txt)",
              "PROXYHOST(127.0.0.1:" + std::to_string(server.port()) + ")", "PROXYIGNOREFILE(" + link + ")"};
      break;
    case Reader::profile:
      args = with({"ftp", "get", "HOSTFILE(f)", "LOCALFILE(got.txt)"}, ftp);
      break;
    case Reader::define_profile:
      // This command rewrites the profile as well as reading it, which makes the later checks on
      // the linked file and on the link itself matter most here.
      args = {"define", "ftp_server", "ftp.example.test"};
      break;
  }
  args.insert(args.begin(), "--time-scale=0.05");
  RunOptions options;
  options.cwd = dir.path();
  RunResult r = test::run_program(program, args, options);
  server.finish();
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 77) << r.out;
  EXPECT_NE(r.out.find("Refusing to follow the link " + link + " (owned by another user)."), std::string::npos)
      << r.out;
  for (const auto& e : server.errors()) ADD_FAILURE() << "server: " << e;
  // Two checks for leaked contents: no STOR command was received, and no bytes came over a data
  // connection.
  for (const std::string& line : server.received()) EXPECT_NE(line.substr(0, 4), "STOR") << line;
  EXPECT_EQ(server.data(), "");
  EXPECT_EQ(test::read_file(victim), secret);
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(test::file_exists(dir.file("got.txt")));
}

// Has a row for each value of Reader. A new kind of local input needs a value there, a case in the
// switch and a row here.
INSTANTIATE_TEST_SUITE_P(
    Reads, PlantedForReading,
    ::testing::Values(ReadCase{"FtpSend", Reader::ftp_send}, ReadCase{"FtpSendAll", Reader::ftp_send_all},
                      ReadCase{"SynchronizeHost", Reader::sync_host},
                      ReadCase{"SynchronizeHostRecursive", Reader::sync_host_recursive},
                      ReadCase{"NoteFile", Reader::note_file}, ReadCase{"NoteText", Reader::note_text},
                      ReadCase{"RecipientFile", Reader::recipient_file}, ReadCase{"CaFile", Reader::ca_file},
                      ReadCase{"ControlFile", Reader::control_file}, ReadCase{"JobFile", Reader::job_file},
                      ReadCase{"ProxyIgnoreFile", Reader::proxy_ignore_file}, ReadCase{"Profile", Reader::profile},
                      ReadCase{"DefineRewritesNoPlantedProfile", Reader::define_profile}),
    [](const ::testing::TestParamInfo<ReadCase>& p) { return std::string(p.param.name); });

// An existing file of another user in a sticky world-writable directory is
// never opened for writing (the kernel's protected_regular rule), unless
// it is the directory owner's or the caller owns the directory.
enum class SharedOwner { third_user, file_owner, caller };

// The program runs as root and the file belongs to the other user, so the directory's owner alone
// decides whether writing is allowed.
struct OthersFileCase {
  const char* name;
  Writer writer;
  SharedOwner shared_owner;  // the file is always the other user's
  int code;
};

void PrintTo(const OthersFileCase& c, std::ostream* os) { *os << c.name; }

class OthersFileInSharedDirectory : public ::testing::TestWithParam<OthersFileCase> {};

TEST_P(OthersFileInSharedDirectory, IsWrittenOnlyWhenTheRuleAllows) {
  const OthersFileCase& c = GetParam();
  OtherUser other;
  if (!other.available) GTEST_SKIP() << "needs root and the user nobody, to own a file as another user";
  ScratchDir dir;
  const std::string program = dir.install_program(true);
  const std::string shared = dir.file("shared");
  // A user that need not exist: /tmp's root for a caller who is not root.
  constexpr uid_t kThirdUser = 54321;
  const uid_t owner = c.shared_owner == SharedOwner::third_user   ? kThirdUser
                      : c.shared_owner == SharedOwner::file_owner ? other.uid
                                                                  : 0;
  // The third user has no group to look up, so its number serves as the group too; for the caller
  // both are 0.
  ASSERT_NO_FATAL_FAILURE(make_shared(shared, owner, owner == other.uid ? other.gid : owner));
  const std::string target = shared + "/report.txt";
  const std::string before = "theirs\n";
  test::write_file(target, before);
  ASSERT_EQ(::chown(target.c_str(), other.uid, other.gid), 0);
  // Everyone may write the file by its mode, so a refusal can only come from the ownership rule
  // and not from ordinary permissions.
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  // Derived from the code so that the two cannot disagree: 77 for the clients, 179 for the mail
  // retrieval, which returns the same code negated.
  const bool refused = c.code == 77 || c.code == 256 - 77;

  std::vector<std::string> received;
  RunResult r = run_writer(c.writer, program, dir.path(), target, refused, received);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, c.code) << r.out;
  const std::string now = test::read_file(target);
  if (refused) {
    EXPECT_NE(r.out.find("Refusing to write to " + target + " (owned by another user)."), std::string::npos) << r.out;
    EXPECT_EQ(now, before);
    for (const std::string& line : received) {
      EXPECT_NE(line.substr(0, 4), "RETR") << line;
      // The blank belongs to the comparison: four characters are cut from each line, and HTTP's
      // "GET " has only three letters.
      EXPECT_NE(line.substr(0, 4), "GET ") << line;
    }
  } else {
    EXPECT_NE(now, before);
  }
  EXPECT_EQ(names_in(shared), std::vector<std::string>{"report.txt"});
}

// In the refused rows the caller, the directory's owner and the file's owner are three different
// users. The accepted rows make the directory's owner the same as one of the other two.
INSTANTIATE_TEST_SUITE_P(
    Writes, OthersFileInSharedDirectory,
    ::testing::Values(OthersFileCase{"FtpGetRefused", Writer::ftp_get, SharedOwner::third_user, 77},
                      OthersFileCase{"HttpGetRefused", Writer::http_get, SharedOwner::third_user, 77},
                      OthersFileCase{"EmailRetrieveRefused", Writer::email_retrieve, SharedOwner::third_user, 256 - 77},
                      OthersFileCase{"MessageFileRefused", Writer::message_file, SharedOwner::third_user, 77},
                      OthersFileCase{"FtpGetIntoTheDirectoryOwnersFile", Writer::ftp_get, SharedOwner::file_owner, 0},
                      OthersFileCase{"EmailRetrieveIntoTheDirectoryOwnersFile", Writer::email_retrieve,
                                     SharedOwner::file_owner, 1},
                      OthersFileCase{"HttpGetInTheCallersDirectory", Writer::http_get, SharedOwner::caller, 0}),
    [](const ::testing::TestParamInfo<OthersFileCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace brimlet
