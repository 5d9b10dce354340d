// The program as a user runs it: usage text, dispatch, job files, DEFINE and
// the prompts with no input, each run from a private copy of the program.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "front/define.h"
#include "harness/harness.h"
#include "support/text_utils.h"

namespace brimlet::test {
namespace {

// These tests start an installed copy of the program as a child process and compare its complete
// output and exit code with what a user should see. Each test owns a scratch directory that serves
// as the working directory and holds the profile brimlet.ini, so job files written there are found
// by plain name. Runs from one instance share that profile: what one DEFINE run stores, the next
// run reads, and the order of runs inside a test matters. Input is empty by default, so a prompt
// meets end of input at once and names itself in the output instead of waiting.
struct Program {
  ScratchDir dir;
  // Must stay declared after dir: members are initialised in declaration order, and installing the
  // copy needs the directory to exist.
  std::string path = dir.install_program();
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") const {
    RunOptions o;
    o.cwd = dir.path();
    o.input = input;
    // Twenty seconds for one run, so a program that hangs fails its test instead of stopping the
    // suite.
    o.limit_ms = 20000;
    return run_program(path, args, o);
  }
};

using test::lines_of;

TEST(FrontEndE2E, UsageText) {
  Program p;
  // No arguments and a lone "?" must give the same text, and asking for it counts as success.
  for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"?"}}) {
    RunResult r = p.run(args);
    ASSERT_EQ(r.exit_code, 0);
    std::vector<std::string> lines = lines_of(r.out);
    // An ASSERT, not an EXPECT: the subtraction of 4 below would wrap around on a shorter text and
    // the indexing would leave the vector.
    ASSERT_GT(lines.size(), 100u);
    // After the table: the other spelling, the two quiet forms, the flags,
    // the profile in use.
    const std::size_t notes = lines.size() - 4;
    EXPECT_EQ(lines[notes], "Every KEYWORD(value) may also be written KEYWORD=value (no quotes needed).");
    EXPECT_EQ(lines[notes + 1],
              "MESSAGEFILE(none) says only what failed, on standard error; MESSAGEFILE(quiet) nothing at all.");
    EXPECT_EQ(lines[notes + 2], "brimlet --help, -h or -? shows this text; brimlet --version or -V the version.");
    EXPECT_EQ(lines[notes + 3], "Profile: " + p.dir.file("brimlet.ini"));
    // Cuts the four notes off, so that from here on the vector ends with the empty line that
    // closes the last block. The check of lines.back() and the block count below both rely on
    // this.
    lines.resize(notes);
    EXPECT_EQ(lines[0], "Brimlet Version 1.0c");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "Syntax: BRIMLET <command> <subcommand> <arg1>...<argN>   Synonyms:");
    EXPECT_EQ(lines[4], "Arguments for all commands: MESSAGEFILE(filename)        MESSAGES MSGS MF");
    // The other keywords every command takes, aligned under MESSAGEFILE.
    const std::vector<std::string> every = {
        "                            TRACE(NO/yes)",
        "                            RETRIES(0-100)               RETRY",
        "                            RETRYWAIT(seconds)           RETRYDELAY",
        "                            CONNECTTIMEOUT(seconds)      CONNTIMEOUT",
        "                            TIMEOUT(seconds)             SILENCETIMEOUT",
        "                            REPORT(filename/-)           JSONREPORT",
        "                            CHECKSUM(sha256/NO)          DIGEST",
    };
    // The highest index used next is 5 + 7 + 1 = 13, so at least 14 lines must exist.
    ASSERT_GT(lines.size(), 6 + every.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.begin() + 5 + static_cast<long>(every.size())), every);
    const std::size_t commands = 5 + every.size() + 1;
    EXPECT_EQ(lines[commands - 1], "");
    EXPECT_EQ(lines[commands], "Commands: FTP <ftp subcommand> <arg1>...<argN>");
    EXPECT_EQ(lines.back(), "");
    // Whole lines are looked up, so a single blank too many or too few in a table row fails, while
    // the place of the row in the text is left open.
    const std::set<std::string> all(lines.begin(), lines.end());
    for (const char* verbatim : {
             "                    PORT(number) [Default: 21, 990 implicit]",
             "                    TYPE(BINARY/ascii)                   MODE",
             "  sendall/synchost: CASE(DRIVE/upper/lower)              CS",
             "   sendall/retrall: SINCE(yyyymmddhhmmss)                ASOF",
             "synchost/synclocal: HOST-LOCALTIMEDIFFERENCE(hh:mm)      TIMEDIF HLTD TD",
             "                    PROXYPORT(number) [Default: 21]      PPORT PP",
             "                     PORT(number) [Default: 80, https 443]",
             "                     PROXYPORT(number) [Default: 80]     PPORT PP",
             "                     PAUSE(milliseconds)                 WAIT STOP",
             "     EMAIL arguments: PORT(number) [Default: SMTP 25/POP3 110]",
             "                send: TO(address/filename)               T",
             "                send: NOTETEXT(text/filename)            TEXT BODY",
             "            retrieve: SEPARATOR(DEF,unix,hex=##,string)  DIVIDER SEP DIV",
             "            retrieve: HEADERS(y/N)                       HDR",
             "     retrieve/delete: MESSAGENUMBERS(msgX,msgY,...msgZ)  MSGNUMS MN",
             "                       PASSWORD userid password          PW",
             "                       DEFAULT_MAILUSER address password DEF_MAIL MAILUSER DMU",
             "                       PROXY on/off",
             "           HTTP <http subcommand> <arg1>...<argN>        WEB",
             "           EMAIL <email subcommand> <arg1>...<argN>      NOTE",
             "           DEFINE <define subcommand> <arg1>...<argN>    STORE INI DEF",
         })
      EXPECT_TRUE(all.count(verbatim)) << verbatim;
    // Blocks: items start at columns 21, 22, 23, 24; synonyms at column 58.
    std::size_t block = 0;
    // Zero-based, hence one less than the columns named above, and indexed by block, which goes up
    // by one at each empty line.
    const std::size_t item_column[] = {20, 21, 22, 23};
    // Starts behind the first "Commands:" line, which belongs to no block.
    for (std::size_t i = commands + 1; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      if (l.empty()) {
        ++block;
        continue;
      }
      // Skips the further command lines, such as the one for HTTP: they begin with eleven blanks
      // as many items do, but only they also hold a "<".
      if (l.rfind("           ", 0) == 0 && l.find('<') != std::string::npos) continue;
      if (l.find_first_not_of(' ') == 57) continue;  // more synonyms of the line above
      // An item after the fourth empty line would have no column to compare with, so the test
      // stops before it reads past the array.
      ASSERT_LT(block, 4u);
      std::size_t col = item_column[block];
      ASSERT_GT(l.size(), col) << l;
      // A blank just before the column and none on it: the item starts exactly there, even when a
      // prefix such as "sendall/synchost:" fills the space to its left.
      EXPECT_EQ(l[col - 1], ' ') << l;
      EXPECT_NE(l[col], ' ') << l;
      // Two blanks in a row after the item mean that synonyms follow, and these must start at
      // index 57. DEFAULT_MAILUSER with its two arguments ends at index 55, leaving one blank
      // before DEF_MAIL, so that row passes this check by and is covered by the verbatim list
      // alone.
      if (l.size() > 57 && l.find("  ", col) != std::string::npos) {
        EXPECT_NE(l[57], ' ') << l;
        EXPECT_EQ(l[56], ' ') << l;
      }
    }
    // Four blocks, each closed by an empty line; the last of these is the final line of the
    // shortened vector.
    EXPECT_EQ(block, 4u);
  }
}

TEST(FrontEndE2E, DispatchErrors) {
  Program p;
  // A word that is not known ends with 10, a missing one with 5. The message repeats the wrong
  // word as typed but gives the command its main name: "web" is reported as HTTP, "Note" as EMAIL
  // and "STORE" as DEFINE.
  struct {
    std::vector<std::string> args;
    const char* out;
    int code;
  } cases[] = {
      {{"nonsense"}, "Command argument \"nonsense\" is not valid.\n", 10},
      {{"??"}, "Command argument \"??\" is not valid.\n", 10},
      {{"ftp"}, "More arguments are required.\n\n", 5},
      {{"FTP", "fetch"}, "FTP command \"fetch\" is not valid\n", 10},
      {{"web", "post"}, "HTTP command \"post\" is not valid\n", 10},
      {{"Note", "forward"}, "EMAIL command \"forward\" is not valid\n", 10},
      {{"email"}, "More arguments are required.\n\n", 5},
      {{"ini", "ftp_server"}, "More arguments are required.\n\n", 5},
      {{"STORE", "colour", "blue"}, "DEFINE command \"colour\" is not valid\n", 10},
  };
  for (const auto& c : cases) {
    RunResult r = p.run(c.args);
    // Compared in full, so a wrong word must not bring the usage text or a second message with it.
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.exit_code, c.code) << c.args[0];
  }
}

// Each subcommand shows itself by the first prompt it asks (standard input
// is empty, so that prompt ends with 2, and a count command with -2).
TEST(FrontEndE2E, SynonymsInAnyCaseReachTheirHandler) {
  Program p;
  // Sent with every row so that the questions about host, user and password, which would look
  // alike for many subcommands, do not come first.
  const std::vector<std::string> logon = {"HOST(h.example)", "userid(u)", "PW(p)"};
  // The extra keywords steer a row to a prompt that tells its handler apart. One may be given
  // empty to undo an earlier value: the MW row sends userid(u) and then userid(), and is still
  // asked for the userid. The expected 254 is -2 as an exit status of eight bits, 256 - 2.
  struct {
    std::vector<std::string> words;
    std::vector<std::string> extra;
    const char* prompt;
    int code;
  } cases[] = {
      {{"ftp", "PUT"}, {}, "Please enter the local file name:\n", 2},
      {{"Ftp", "putall"}, {"lf()"}, "Please enter the local file description for the SENDALL:\n", 2},
      {{"FTP", "Retr"}, {}, "Please enter the FTP host file name:\n", 2},
      {{"ftp", "GetAll"}, {"hf()"}, "Please enter the host file description for the GETALL:\n", 2},
      {{"ftp", "dir"}, {"hf(x)"}, "Please enter the local file name:\n", 2},
      {{"ftp", "Erase"}, {}, "Please enter the FTP host file name:\n", 2},
      {{"ftp", "site"}, {"hf(x)"}, "Please enter the Site Command:\n", 2},
      {{"ftp", "ren"}, {}, "Please enter the FTP source file name:\n", 2},
      {{"ftp", "SYNCH"}, {"hf()"}, "Please enter the host directory to be synchronized:\n", 2},
      {{"ftp", "SyncL"}, {"hf()"}, "Please enter the host file description for the SYNCLOCAL:\n", 2},
      {{"web", "GET"}, {}, "Please enter the HTTP host file name:\n", 2},
      {{"HTTP", "gethdr"}, {}, "Please enter the HTTP host file name:\n", 2},
      {{"email", "send"}, {}, "Please enter FROM address:\n", 2},
      {{"NOTE", "MW"}, {"userid()"}, "Please enter your POP3 userid:\n", 254},
      {{"note", "Get"}, {}, "Please enter the local file where mail is to be stored:\n", 254},
      {{"Email", "DELE"}, {}, "Please specify the messages to be deleted:\n(example: 1,3,5  or ALL)\n",
       2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.words;
    // The logon keywords go in before the extra ones; the other way round, userid(u) would fill in
    // again what userid() had emptied.
    args.insert(args.end(), logon.begin(), logon.end());
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = p.run(args);
    // The prompt carries its own line end; the two more are what the program writes when input
    // ends without an answer.
    EXPECT_EQ(r.out, std::string(c.prompt) + "\n\n") << c.words[0] << " " << c.words[1];
    EXPECT_EQ(r.exit_code, c.code) << c.words[0] << " " << c.words[1];
  }
}

TEST(FrontEndE2E, NoInputEndsEveryPromptWithTwo) {
  Program p;
  // With nothing given, the host is the first thing asked, and no second prompt may follow the one
  // that failed.
  RunResult r = p.run({"ftp", "get"});
  EXPECT_EQ(r.out, "Please enter the FTP host address:\n\n\n");
  EXPECT_EQ(r.exit_code, 2);
  r = p.run({"ftp", "get", "host(h)", "user(anna)"}, "secr");  // input ends mid-answer
  // Four stars for the four characters that did arrive. They are not taken as a password: the run
  // ends as if there had been no answer.
  EXPECT_EQ(r.out, "Please enter your FTP password:\n****\n\n");
  EXPECT_EQ(r.exit_code, 2);
  r = p.run({"email", "mailwait"});
  EXPECT_EQ(r.out, "Please enter the POP3 host address:\n\n\n");
  EXPECT_EQ(r.exit_code, 254);
  // Answers from a pipe: CR LF and LF both end a line.
  r = p.run({"ftp", "get"}, "h.example\r\nanna\n");
  // The first answer ended with CR LF, yet its echo shows no CR. A CR kept in the host name would
  // make this comparison fail.
  EXPECT_EQ(r.out, "Please enter the FTP host address:\nh.example\n"
                   "Please enter your FTP userid:\nanna\n"
                   "Please enter your FTP password:\n\n\n");
  EXPECT_EQ(r.exit_code, 2);
}

TEST(FrontEndE2E, JobFiles) {
  Program p;
  // A file named like a command word is no job file: the command runs.
  p.dir.write("ftp", "command(email) subcommand(mw) host(pop.example)\n");
  // This file names the opposite command on purpose: had it been read, the run below would ask for
  // something of FTP's and not for the POP3 userid.
  p.dir.write("Note", "command(ftp) subcommand(get)\n");
  RunResult r = p.run({"ftp", "get", "host(h)", "userid(u)", "pw(p)", "lf(x)"});
  EXPECT_EQ(r.out, "Please enter the FTP host file name:\n\n\n");
  EXPECT_EQ(r.exit_code, 2);
  r = p.run({"Note", "mw", "host(h)", "userid()"});
  EXPECT_EQ(r.out, "Please enter your POP3 userid:\n\n\n");
  EXPECT_EQ(r.exit_code, 254);
  // Any other name of a file is one.
  p.dir.write("mail.job", "command(email) subcommand(mw) host(pop.example)\n");
  r = p.run({"mail.job", "ignored-second", "userid()"});
  // The subcommand came from the file, so the second argument was passed over, while the keyword
  // behind it still took effect.
  EXPECT_EQ(r.out, "Please enter your POP3 userid:\n\n\n");
  EXPECT_EQ(r.exit_code, 254);

  // cmd/scmd, with the first line's keywords applied, "sub" being SUBJECT.
  p.dir.write("job1", "cmd(ftp) scmd(retrieve) host(127.0.0.1) port(1) userid(u) password(p)\r\n"
                      "file: local.txt remote.txt\n");
  r = p.run({"job1"});
  // No prompt at all means that the first line of the file supplied the logon and the second the
  // two file names. The transfer itself is aimed at port 1 of this machine, and the exact way it
  // ends is not checked, only that it is not the 2 of an unanswered prompt.
  EXPECT_EQ(r.out.find("Please enter"), std::string::npos) << r.out;
  EXPECT_NE(r.exit_code, 2);

  p.dir.write("job2", "cmd(ftp)\n");
  r = p.run({"job2"});
  EXPECT_EQ(r.out, "More arguments are required.\n\n");
  EXPECT_EQ(r.exit_code, 5);
  // Without a subcommand in the file, the second argument is the subcommand,
  // and keywords still come from the fourth on.
  r = p.run({"job2", "ren", "host(h)", "userid(u)", "password(p)"});
  // The count of four includes the program's own name: host(h) is the third word after it. The
  // question for the source file also shows that host, userid and password were all taken, since
  // each of them would have been asked for earlier.
  EXPECT_EQ(r.out, "Please enter the FTP source file name:\n\n\n");

  // A file that names no command is no job; its name is then judged like any other first word and
  // refused with 10.
  p.dir.write("job3", "nothing useful here\n");
  r = p.run({"job3", "get"});
  EXPECT_EQ(r.out, "Command argument \"job3\" is not valid.\n");
  EXPECT_EQ(r.exit_code, 10);

  // DEFINE takes its subcommand from the second argument only.
  p.dir.write("job4", "cmd(define) sub(ftp_server)\n");
  r = p.run({"job4"});
  EXPECT_EQ(r.out, "More arguments are required.\n\n");
  EXPECT_EQ(r.exit_code, 5);
}

TEST(FrontEndE2E, ControlFileThatCannotBeRead) {
  Program p;
  RunResult r = p.run({"ftp", "get", "CF(missing.ctl)"});
  // No host was given either, yet nothing is asked: the control file is read before the first
  // prompt.
  EXPECT_EQ(r.out, "Error reading control file (missing.ctl)\n");
  EXPECT_EQ(r.exit_code, 20);
}

std::string profile_value(const ScratchDir& dir, const std::string& app, const std::string& key) {
  std::string current, line;
  std::istringstream in(dir.read("brimlet.ini"));
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') {
      current = line.substr(1, line.find(']') - 1);
      continue;
    }
    std::size_t eq = line.find('=');
    // The line is cut at its first "=", so a value may hold more of them. Nothing is trimmed: "
    // spaced value " must come back with both its outer blanks.
    if (eq != std::string::npos && equals_ignore_case(current, app) &&
        equals_ignore_case(line.substr(0, eq), key))
      return line.substr(eq + 1);
  }
  return "<none>";
}

TEST(FrontEndE2E, DefineEveryRow) {
  Program p;
  // The rows run in order on one profile and each is checked straight after its run, so a later
  // row may replace an earlier value, as bob does anna. The last row gives an empty value, which
  // removes the key.
  struct {
    std::vector<std::string> args;
    const char* app;
    const char* key;
    const char* value;  // password rows: as it reads back unscrambled
    bool scrambled;
  } rows[] = {
      {{"define", "DEFAULT_USERID", "anna"}, "Brimlet", "DefaultFtpUserid", "anna", false},
      {{"def", "du", "bob"}, "Brimlet", "DefaultFtpUserid", "bob", false},
      {{"DEFINE", "DEFAULT_MAILUSER", "carl", "pw1"}, "Brimlet", "DefaultPOP3Userid", "carl@pw1",
       true},
      {{"define", "dmu", "dora@x", "pw2"}, "Brimlet", "DefaultPOP3Userid", "dora@x@pw2", true},
      {{"define", "DEF_FROM", "me@example.org"}, "Brimlet", "MailFromAddress", "me@example.org",
       false},
      {{"store", "smtp", "smtp.example"}, "Brimlet", "SMTPMailAddress", "smtp.example", false},
      {{"ini", "POP3", "pop.example"}, "Brimlet", "POP3MailAddress", "pop.example", false},
      {{"define", "FTP_SERVER", "ftp.example"}, "Brimlet", "FTPServerAddress", "ftp.example", false},
      {{"define", "pw", "anna", "S3cret word"}, "PasswordValue", "anna", "S3cret word", true},
      {{"define", "VAR", "server1", " spaced value "}, "Brimlet", "server1", " spaced value ", false},
      {{"define", "fps", "proxy.example"}, "Brimlet", "FTPProxyServer", "proxy.example", false},
      {{"define", "FPP", "8021"}, "Brimlet", "FTPProxyPort", "8021", false},
      {{"define", "hps", "webproxy.example"}, "Brimlet", "HTTPProxyServer", "webproxy.example",
       false},
      {{"define", "hpp", "3128"}, "Brimlet", "HTTPProxyPort", "3128", false},
      {{"define", "IGNORE_FILE", "ignore.txt"}, "Brimlet", "ProxyServerIgnoreFile", "ignore.txt",
       false},
      {{"define", "Proxy", "OFF"}, "Brimlet", "ProxyIsActive", "OFF", false},
      {{"define", "variable", "FTPServerAddress", "other.example"}, "Brimlet", "FTPServerAddress",
       "other.example", false},
      {{"define", "FTP_SERVER", ""}, "Brimlet", "FTPServerAddress", "<none>", false},
  };
  // The test's profile is made readable by all; the first password stored
  // in it makes it the owner's alone, and says so once.
  ASSERT_EQ(::chmod(p.dir.file("brimlet.ini").c_str(), 0644), 0);
  // Follows, on the test's side, whether a password has been stored yet, and so whether the notice
  // is still due.
  bool private_now = false;
  for (const auto& row : rows) {
    RunResult r = p.run(row.args);
    // Worked out before private_now is updated, otherwise it could never be true. The third row,
    // carl with pw1, is the first with a password and alone expects the notice; dora's row right
    // after it does not.
    const bool first_password = row.scrambled && !private_now;
    private_now = private_now || row.scrambled;
    EXPECT_EQ(r.out, (first_password ? "The profile " + p.dir.file("brimlet.ini") +
                                           " holds passwords: it is now readable by its owner only (mode 0600).\n"
                                     : std::string()) +
                         "Definition was successful.\n\n")
        << row.args[1];
    EXPECT_EQ(r.exit_code, 0) << row.args[1];
    std::string stored = profile_value(p.dir, row.app, row.key);
    // This entry holds userid and password in one value, so it is split first and only the
    // password part is unscrambled. The userid dora@x contains an "@" itself, which the split must
    // leave whole.
    if (std::string(row.key) == "DefaultPOP3Userid") {
      std::string userid, password;
      ASSERT_TRUE(split_mail_user_entry(stored, userid, password)) << stored;
      EXPECT_EQ(userid + "@" + unscramble_text(password), row.value) << row.args[1];
      EXPECT_EQ(stored.find(row.args[3]), std::string::npos) << "the password stands scrambled";
    } else if (row.scrambled) {
      // Two checks are needed: the stored text must differ from the password, and must also turn
      // back into it.
      EXPECT_NE(stored, row.value) << row.args[1];
      EXPECT_EQ(unscramble_text(stored), row.value) << row.args[1];
    } else {
      EXPECT_EQ(stored, row.value) << row.args[1];
    }
  }
  // Searches the whole profile, so a readable copy under some other key or section would be found
  // as well.
  EXPECT_EQ(p.dir.read("brimlet.ini").find("S3cret"), std::string::npos);
}

TEST(FrontEndE2E, DefineRefusals) {
  Program p;
  // The names and values refused here would break the profile's form of one key=value to a line: a
  // line break would begin a new line, the key a=b would be read back as a, and a leading "["
  // would pass for a section. Port 108537 is beyond 65535; cut to 16 bits it would become 43001
  // and look valid.
  struct {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {{"define", "PASSWORD", "anna"}, "A userid and password are required.\n\n"},
      {{"define", "DEFAULT_MAILUSER", "anna"}, "A userid and password are required.\n\n"},
      {{"define", "VARIABLE", "x"}, "A variable name and value are required.\n\n"},
      {{"define", "ftp_server", "a\nb"}, "A DEFINE argument may not contain a line break.\n\n"},
      {{"define", "var", "x", "a\rb"}, "A DEFINE argument may not contain a line break.\n\n"},
      {{"define", "var", "a=b", "v"}, "A variable name may not contain \"=\" or begin with \"[\".\n\n"},
      {{"define", "var", "[Brimlet]", "v"},
       "A variable name may not contain \"=\" or begin with \"[\".\n\n"},
      {{"define", "pw", "[x", "v"}, "A userid may not contain \"=\" or begin with \"[\".\n\n"},
      // What could never fit its field is refused now, not at every later run.
      {{"define", "dmu", std::string(40, 'u'), std::string(41, 'p')},
       "Value of DEFAULT_MAILUSER password is too long (at most 40 characters).\n\n"},
      {{"define", "dmu", std::string(41, 'u'), "p"},
       "Value of DEFAULT_MAILUSER userid is too long (at most 40 characters).\n\n"},
      {{"define", "pw", std::string(41, 'u'), "p"},
       "Value of PASSWORD userid is too long (at most 40 characters).\n\n"},
      {{"define", "du", std::string(41, 'u')},
       "Value of DEFAULT_USERID is too long (at most 40 characters).\n\n"},
      {{"define", "ftp_server", std::string(500, 's')},
       "Value of FTP_SERVER is too long (at most 499 characters).\n\n"},
      {{"define", "from", std::string(101, 'f')},
       "Value of DEFAULT_MAILFROM is too long (at most 100 characters).\n\n"},
      {{"define", "fpp", "108537"}, "Invalid port (108537).\n\n"},
      {{"define", "hpp", "abc"}, "Invalid port (abc).\n\n"},
  };
  for (const auto& c : cases) {
    RunResult r = p.run(c.args);
    // The failure text uses the third argument, so each row needs at least three.
    EXPECT_EQ(r.out, c.out) << c.args[1] << " " << c.args[2];
    EXPECT_EQ(r.exit_code, 5) << c.args[1];
  }
  // None of the refused runs may have written anything, not even a section line.
  EXPECT_EQ(p.dir.read("brimlet.ini"), "");
  // The other side of the limit: 40 characters are accepted for both parts where 41 were refused.
  RunResult ok = p.run({"define", "dmu", std::string(40, 'u'), std::string(40, 'p')});
  EXPECT_EQ(ok.exit_code, 0);
  ok = p.run({"define", "fpp", ""});  // an empty port removes the key
  EXPECT_EQ(ok.exit_code, 0);
}

TEST(FrontEndE2E, DefineWriteFailureHidesThePassword) {
  Program p;
  // The profile comes with the installed copy and has to go before a directory can take its name.
  ASSERT_EQ(::unlink(p.dir.file("brimlet.ini").c_str()), 0);
  ASSERT_EQ(::mkdir(p.dir.file("brimlet.ini").c_str(), 0700), 0);  // cannot be replaced
  RunResult r = p.run({"define", "pw", "anna", "topsecret"});
  EXPECT_EQ(r.exit_code, 30);
  // The mask has eight stars although the password has nine letters, so it does not give the
  // length away.
  EXPECT_EQ(r.out, "Error writing variable:\nApplication = \"PasswordValue\"\nKey         = \"anna\"\n"
                   "Value       = \"********\"\nProfile     = \"" +
                       p.dir.file("brimlet.ini") + "\"\n\n");
  r = p.run({"define", "dmu", "anna", "topsecret"});
  EXPECT_EQ(r.exit_code, 30);
  // Only the password half of the mail entry is masked; the userid stays readable, so the user can
  // tell which entry failed.
  EXPECT_NE(r.out.find("Value       = \"anna@********\""), std::string::npos);
  r = p.run({"define", "ftp_server", "ftp.example"});
  // A value that is no password is shown as it is.
  EXPECT_NE(r.out.find("Value       = \"ftp.example\""), std::string::npos);
  EXPECT_EQ(r.out.find("Definition was successful."), std::string::npos);
}

TEST(FrontEndE2E, DefinedValuesAreUsed) {
  Program p;
  // Each definition is a process of its own, so the later runs can know these values only from the
  // profile.
  ASSERT_EQ(p.run({"define", "ftp_server", "ftp.example"}).exit_code, 0);
  ASSERT_EQ(p.run({"define", "du", "anna"}).exit_code, 0);
  ASSERT_EQ(p.run({"define", "pw", "anna", "secret"}).exit_code, 0);
  // Server, user id and password come from the profile: the first prompt
  // left is the host file.
  RunResult r = p.run({"ftp", "get"});
  EXPECT_EQ(r.out, "Please enter the FTP host file name:\n\n\n");
  // A variable in a keyword value.
  ASSERT_EQ(p.run({"define", "var", "where", "dir.example"}).exit_code, 0);
  ASSERT_EQ(p.run({"define", "var", "who", "bert"}).exit_code, 0);
  r = p.run({"ftp", "get", "host($WHERE)", "userid(&who)"});
  // The variable was defined as where and is used as $WHERE, so case does not matter, and "&"
  // works like "$". The password is asked for because only anna has one stored; the user is now
  // bert.
  EXPECT_EQ(r.out, "Please enter your FTP password:\n\n\n");
  // The mail user entry gives POP3 both user id and password.
  ASSERT_EQ(p.run({"define", "dmu", "mia", "pw"}).exit_code, 0);
  r = p.run({"email", "get", "host(pop.example)"});
  // Neither userid nor password is asked for, so both came from the one mail entry.
  EXPECT_EQ(r.out, "Please enter the local file where mail is to be stored:\n\n\n");
}

// Collects the names in the temporary directory that begin with the stem of the typed text's work
// file. An unset or empty TMPDIR means /tmp, and a directory that cannot be opened gives an empty
// set. The variable is read at each call, so a change made by the test takes effect.
std::set<std::string> typed_text_files() {
  std::set<std::string> names;
  const char* env = std::getenv("TMPDIR");
  std::string tmp = env && *env ? env : "/tmp";
  if (DIR* d = ::opendir(tmp.c_str())) {
    // The stem must stand at the very start of a name; a file that only contains it further on is
    // not counted.
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name).rfind("$$temp$$.not", 0) == 0) names.insert(e->d_name);
    ::closedir(d);
  }
  return names;
}

TEST(FrontEndE2E, TypedMessageTextIsRemovedAfterTheSend) {
  ScratchDir dir;
  std::string program = dir.install_program(true);
  // A temporary directory of this test's own: other runs in parallel (a
  // POP3 retrieval's work file has the same stem) must not count.
  std::filesystem::create_directory(dir.file("tmp"));
  ::setenv("TMPDIR", dir.file("tmp").c_str(), 1);
  RunOptions o;
  o.cwd = dir.path();
  o.limit_ms = 20000;
  // Everything but the message text is given, so the text is the one thing asked for. Nothing has
  // to be delivered: what counts is what stays behind in the temporary directory.
  const std::vector<std::string> args = {"--time-scale=0.01", "email", "send", "host(127.0.0.1)",
                                         "port(1)", "from(a@example.org)", "to(b@example.org)",
                                         "subject(s)"};
  // Taken after TMPDIR was changed, so that this list and the later one describe the same
  // directory.
  std::set<std::string> before = typed_text_files();
  o.input = "first line\nsecond\n.\n";
  RunResult r = run_program(program, args, o);
  EXPECT_NE(r.out.find("Please enter your message text or text filename:\n"
                       "(When completed, type a line containing only a single period.)\n"),
            std::string::npos);
  // The single period completed the text, so the run got past the prompt, however the send then
  // ended.
  EXPECT_NE(r.exit_code, 2);
  // Escape (end of input) in the middle of the text still removes it.
  o.input = "first line\n";
  r = run_program(program, args, o);
  EXPECT_EQ(r.exit_code, 2);
  std::set<std::string> after = typed_text_files();
  // Only names that were not there before the first run count as left behind, and this one pass
  // covers both the completed and the broken-off text.
  for (const auto& name : after) EXPECT_TRUE(before.count(name)) << name << " left behind";

  // A file of the user's whose name holds the stem is kept.
  dir.write("my$$temp$$.not", "hello\n");
  std::vector<std::string> with_file = args;
  with_file.push_back("notetext(my$$temp$$.not)");
  // With the text coming from a file there is nothing to type, so empty input is enough for this
  // run.
  o.input = "";
  r = run_program(program, with_file, o);
  // Removal must be tied to the program having made the file itself, not to the stem appearing in
  // its name.
  EXPECT_TRUE(dir.exists("my$$temp$$.not"));
}

}  // namespace
}  // namespace brimlet::test
