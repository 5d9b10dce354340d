// REPORT and CHECKSUM through the real program: every command kind adds its
// lines to one report, which Python's json reads back as a script would;
// the digests match the files, and no password is in it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ftp/ftp_script.h"
#include "harness/harness.h"
#include "harness/peer.h"
#include "http/http_script.h"
#include "mail/mail_script.h"

namespace brimlet {
namespace {

using test::kLogon;
using test::kPort;
using test::Peer;
using test::Pop3Box;

// Each test has its own directory, and its runs share one run.json there, so summary() gives their
// lines in the order of the runs.
class Report : public ::testing::Test {
 protected:
  test::RunResult run(std::vector<std::string> args, bool with_report = true) {
    args.insert(args.begin(), "--time-scale=0.05");
    // The name is relative to the scratch directory the program runs in. Tests that pass false
    // give their own report argument or want none.
    if (with_report) args.push_back("report=run.json");
    test::RunOptions options;
    options.cwd = dir.path();
    return test::run_program(program, args, options);
  }
  // Each call starts a new peer on its own port and plays one whole session; a step the script
  // didn't expect fails the test even when the exit code is right.
  test::RunResult ftp(const std::string& script, std::vector<std::string> args) {
    Peer server(script);
    args.insert(args.begin(), "ftp");
    for (const std::string& a : {std::string("host=127.0.0.1"), "port=" + std::to_string(server.port()),
                                 std::string("user=anon"), std::string("pw=s3cret")})
      args.push_back(a);
    test::RunResult r = run(args);
    server.finish();
    for (const auto& e : server.errors()) ADD_FAILURE() << "server: " << e;
    return r;
  }
  // The report as Python's json reads it, one summary a line.
  std::vector<std::string> summary() {
    test::RunOptions options;
    test::RunResult r = test::run_program("/usr/bin/python3",
                                          {std::string(BRIMLET_SOURCE_DIR) + "/tests/e2e/report_check.py",
                                           dir.file("run.json"), dir.path()},
                                          options);
    // A report that the script can't read shows here, with the script's own words from standard
    // error.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return test::lines_of(r.out);
  }
  test::ScratchDir dir;
  // Declared after dir, because members are initialised in that order and this one uses dir.
  std::string program = dir.install_program(true);
};

TEST_F(Report, EveryFtpOperationHasItsLine) {
  dir.write("up.txt", "uploaded bytes\n");
  // The line ends are written as escapes for the peer's script: 37 characters of text and 4 of
  // escapes make 41 here, but 39 bytes on the wire.
  const std::string listing = "-rw-r--r-- 1 o g 5 Mar  5 14:07 a.txt\\r\\n";
  EXPECT_EQ(ftp(kLogon + "C: type i\nS: 200 ok\n" + kPort + "C: STOR up.txt\nS: 150 go\nD> connect\nD: recv\n" +
                    "S: 226 ok\n",
                {"send", "lf=up.txt", "checksum=sha256"})
                .exit_code,
            0);
  EXPECT_EQ(ftp(kLogon + "C: type i\nS: 200 ok\n" + kPort + "C: RETR down.bin\nS: 150 here\nD> connect\n" +
                    "D< @70000\nD: close\nS: 226 done\n",
                {"get", "hf=down.bin", "lf=down.bin", "checksum=sha256"})
                .exit_code,
            0);
  // The refused file still gets a line, with 0 bytes, the exit code 80, no digest, and the
  // server's 550 reply at the end of the message.
  EXPECT_EQ(ftp(kLogon + "C: type i\nS: 200 ok\n" + kPort + "C: RETR gone\nS: 550 No such file\n",
                {"get", "hf=gone", "lf=gone"})
                .exit_code,
            80);
  EXPECT_EQ(ftp(kLogon + "C: type i\nS: 200 ok\n" + kPort + "C: LIST pub\nS: 150 here\nD> connect\nD< " + listing +
                    "\nD: close\nS: 226 done\n",
                {"dir", "hf=pub", "lf=list.txt"})
                .exit_code,
            0);
  EXPECT_EQ(ftp(kLogon + "C: dele old.txt\nS: 250 ok\n", {"del", "hf=old.txt"}).exit_code, 0);
  EXPECT_EQ(ftp(kLogon + "C: rnfr a.txt\nS: 350 ok\nC: rnto b.txt\nS: 250 ok\n", {"ren", "hf=a.txt", "lf=b.txt"})
                .exit_code,
            0);
  EXPECT_EQ(ftp(kLogon + "C: site chmod 644 x.txt\nS: 200 done\n", {"site", "hf=x.txt", "site=chmod 644"}).exit_code,
            0);
  // The fields run: command, operation, a flag, the name on the host, the local name, bytes, code,
  // digest, message. A rename puts the new name in the local field, and a delete leaves that field
  // empty.
  const std::vector<std::string> want = {
      "ftp send|store|True|up.txt|up.txt|15|0|sha-ok|",
      "ftp retrieve|retrieve|True|down.bin|down.bin|70000|0|sha-ok|",
      "ftp retrieve|retrieve|True|gone|gone|0|80|-|Error retrieving FTP file: 550 No such file",
      "ftp list|list|True|pub|list.txt|" + std::to_string(listing.size() - 2) + "|0|-|",  // "\\r\\n" is two bytes
      "ftp delete|delete|True|old.txt||0|0|-|",
      "ftp rename|rename|True|a.txt|b.txt|0|0|-|",
      "ftp sitecommand|site|True|x.txt||0|0|-|200 done",
  };
  EXPECT_EQ(summary(), want);
  // The password went into all seven runs, so one search of the raw file covers every kind of line
  // above.
  EXPECT_EQ(dir.read("run.json").find("s3cret"), std::string::npos);
}

TEST_F(Report, HttpAndMailLines) {
  const std::string body = test::payload_pattern(100000);
  // One script serves two runs, and "A: accept" takes the second connection. The Last-Modified
  // date comes back in the first line as an extra last field, rewritten as 1994-11-06T08:49:37Z.
  Peer web(test::http_exchange(
               test::http_reply("200 OK", body, "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n")) +
           "A: accept\n" + test::http_exchange(test::http_reply("404 Not Found", "no")));
  EXPECT_EQ(run({"http", "get", "hf=http://u:hidd3n@" + web.address() + "/f.bin", "lf=f.bin", "checksum=sha256"})
                .exit_code,
            0);
  // An exit status keeps eight bits, so 404 arrives as 148; the report line holds the full 404.
  EXPECT_EQ(run({"http", "get", "hf=http://" + web.address() + "/none", "lf=none"}).exit_code, 404 % 256);
  web.finish();

  Peer smtp(test::smtp_hello() + test::smtp_envelope({"bo@there.example"}) + test::smtp_text_and_quit());
  EXPECT_EQ(run({"email", "send", "host=127.0.0.1", "port=" + std::to_string(smtp.port()), "from=jo@here.example",
                 "to=bo@there.example", "subject=Hi", "notetext=Hello there."})
                .exit_code,
            0);
  smtp.finish();

  const Pop3Box box({"Subject: one\r\n\r\n1\r\n", "Subject: two\r\n\r\n2\r\n"});
  // Three runs share this script: a count, a retrieval that deletes, and a deletion. The retrieval
  // fetches both messages before it deletes either. In the last session only message 2 reaches the
  // server, as 7 is beyond the two that the box holds.
  Peer pop3(box.logon("me", "p0pword") + box.stat() + "A: accept\n" + box.logon("me", "p0pword") + box.stat() +
            box.capa(false) + box.retr(1) + box.retr(2) + box.dele(1) + box.dele(2) + box.quit() + "A: accept\n" +
            box.logon("me", "p0pword") + box.stat() + box.dele(2) + box.quit());
  const std::vector<std::string> login = {"host=127.0.0.1", "port=" + std::to_string(pop3.port()), "user=me",
                                          "pw=p0pword"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), login.begin(), login.end());
    return args;
  };
  // The exit code here is the number of messages, 2, while the code in the report line is 0.
  EXPECT_EQ(run(with({"email", "mw"})).exit_code, 2);
  EXPECT_EQ(run(with({"email", "get", "lf=inbox.txt", "checksum=sha256", "delete=y"})).exit_code, 2);
  EXPECT_EQ(run(with({"email", "del", "mn=2,7"})).exit_code, 193);
  pop3.finish();
  for (const auto& e : pop3.errors()) ADD_FAILURE() << "server: " << e;

  const std::vector<std::string> got = summary();
  // Two lines for HTTP, one for the send, one for the count, four for the retrieval with its
  // deletions and two for the last command make ten. The indexing below relies on it.
  ASSERT_EQ(got.size(), 10u) << ::testing::PrintToString(got);
  // The user id and password of the URL are the login's, not the name's.
  EXPECT_EQ(got[0], "http retrieve|retrieve|True|http://" + web.address() + "/f.bin|f.bin|100000|0|sha-ok||" +
                        "1994-11-06T08:49:37Z");
  EXPECT_EQ(got[1], "http retrieve|retrieve|True|http://" + web.address() +
                        "/none|none|0|404|-|HTTP error(404) returned while retrieving URL.");
  // rfind from position 0 tests only the start of the line; the byte count that follows is left
  // open.
  EXPECT_EQ(got[2].rfind("email send|send|True|bo@there.example||", 0), 0u) << got[2];
  EXPECT_NE(got[2].find("|0|-|"), std::string::npos) << got[2];
  // The bytes field carries the count of messages here, and the user id stands where other lines
  // have a file name.
  EXPECT_EQ(got[3], "email mailwaiting|count|True|me||2|0|-|[2] Mail messages are waiting, totalling 0k in size.");
  EXPECT_EQ(got[4].rfind("email retrieve|retrieve|True|1|inbox.txt|", 0), 0u) << got[4];
  // A digest is present for the message, but it isn't the "sha-ok" of the whole-file transfers
  // above.
  EXPECT_NE(got[4].find("|0|sha|"), std::string::npos) << got[4];
  EXPECT_EQ(got[5].rfind("email retrieve|retrieve|True|2|inbox.txt|", 0), 0u) << got[5];
  // The deletions after the retrieval, then those of EMAIL DELETE.
  EXPECT_EQ(got[6].rfind("email retrieve|delete|True|1||0|0|-|", 0), 0u) << got[6];
  EXPECT_EQ(got[7].rfind("email retrieve|delete|True|2||0|0|-|", 0), 0u) << got[7];
  EXPECT_EQ(got[8].rfind("email delete|delete|True|2||0|0|-|", 0), 0u) << got[8];
  EXPECT_EQ(got[9], "email delete|delete|True|7||0|193|-|Message 7 is not in the mailbox (it holds 2 messages).");
  const std::string text = dir.read("run.json");
  // The raw text is searched, not the summary, so a password in a field that the summary leaves
  // out would be found too.
  for (const char* secret : {"hidd3n", "p0pword"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// "-" is standard error; CHECKSUM alone says the digest as a message; a
// report that cannot be opened ends the run before anything connects.
TEST_F(Report, StandardErrorChecksumAloneAndRefusals) {
  // Only the first two runs reach this server; the two refused ones below name port 1 instead.
  Peer web(test::http_exchange(test::http_reply("200 OK", "abc")) + "A: accept\n" +
           test::http_exchange(test::http_reply("200 OK", "abc")));
  auto r = run({"http", "get", "hf=http://" + web.address() + "/a", "lf=a", "report=-", "mf=none"}, false);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(test::lines_of(r.err).size(), 1u) << r.err;
  // This compares the raw JSON, so it also fixes the order of the first two keys.
  EXPECT_EQ(r.err.rfind("{\"command\":\"http retrieve\",\"operation\":\"retrieve\"", 0), 0u) << r.err;
  r = run({"http", "get", "hf=http://" + web.address() + "/b", "lf=b", "checksum=sha256"}, false);
  EXPECT_EQ(r.exit_code, 0);
  // This is the well-known SHA-256 of "abc", followed by two spaces and the local name.
  EXPECT_NE(r.out.find("SHA-256 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  b"),
            std::string::npos)
      << r.out;
  web.finish();

  // The directory doesn't exist, so opening the report fails and the run ends with 77.
  r = run({"http", "get", "hf=http://127.0.0.1:1/c", "lf=c", "report=no/such/dir/run.json"}, false);
  EXPECT_EQ(r.exit_code, 77);
  EXPECT_NE(r.out.find("Error opening the report file (no/such/dir/run.json): No such file or directory."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err.find("Connect"), std::string::npos);
  r = run({"http", "get", "hf=http://127.0.0.1:1/c", "lf=c", "checksum=md5"}, false);
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_NE(r.out.find("The CHECKSUM value must be sha256 or no (md5)."), std::string::npos) << r.out;
}

// A batch has a line per file, each naming its own; the listing the
// program fetched for itself has none.
TEST_F(Report, BatchesHaveALinePerFile) {
  // The sizes differ, 5 and 7 bytes, so lines that mixed up the two files would show.
  dir.write("one.txt", "first");
  dir.write("two.txt", "second!");
  // The listing gives bare names, and the RETR commands put logs/ in front of them. It claims 1
  // byte for each file while 2 and 3 are sent, so the report must count what really arrived.
  const std::string retr = kPort + "C: LIST logs/*.log\nS: 150 ok\nD> connect\n" +
                           "D< -rw-r--r-- 1 o g 1 Mar  5  2020 a.log\\r\\n-rw-r--r-- 1 o g 1 Mar  5  2020 b.log\\r\\n\n" +
                           "D: close\nS: 226 ok\n" + kPort + "C: RETR logs/a.log\nS: 150 go\nD> connect\nD< aa\n" +
                           "D: close\nS: 226 ok\n" + kPort + "C: RETR logs/b.log\nS: 150 go\nD> connect\nD< bbb\n" +
                           "D: close\nS: 226 ok\n";
  EXPECT_EQ(ftp(kLogon + "C: type i\nS: 200 ok\n" + retr, {"getall", "hf=logs/*.log", "checksum=sha256"}).exit_code, 0);
  // Both names are sent in one session, each over its own data connection, with the directory from
  // hd in front.
  const std::string stor = kPort + "C: STOR up/one.txt\nS: 150 go\nD> connect\nD: recv\nS: 226 ok\n" + kPort +
                           "C: STOR up/two.txt\nS: 150 go\nD> connect\nD: recv\nS: 226 ok\n";
  EXPECT_EQ(ftp(kLogon + "C: type i\nS: 200 ok\n" + stor, {"putall", "lf=*.txt", "hd=up", "checksum=sha256"}).exit_code,
            0);
  Peer web(test::http_exchange("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n", "HEAD /h HTTP/1.0"));
  // This run has to come after the putall: h.txt would match *.txt too, and the script above has
  // no STOR for it.
  EXPECT_EQ(run({"http", "getheaders", "hf=http://" + web.address() + "/h", "lf=h.txt"}).exit_code, 0);
  web.finish();
  // The saved file starts with the address line, so the bytes reported are the length of this text
  // and not the Content-Length of 3.
  const std::string head = "URL-Address: http://" + web.address() + "/h\r\nHTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n";
  const std::vector<std::string> want = {
      "ftp retrieveall|retrieve|True|logs/a.log|a.log|2|0|sha-ok|",
      "ftp retrieveall|retrieve|True|logs/b.log|b.log|3|0|sha-ok|",
      "ftp sendall|store|True|up/one.txt|one.txt|5|0|sha-ok|",
      "ftp sendall|store|True|up/two.txt|two.txt|7|0|sha-ok|",
      "http retrieveheaders|headers|True|http://" + web.address() + "/h|h.txt|" + std::to_string(head.size()) + "|0|-|",
  };
  EXPECT_EQ(summary(), want);
}

// A name that is no UTF-8 (a server's Latin-1 file name) is carried with a
// replacement character, and the line still parses.
TEST_F(Report, NamesThatAreNoUtf8StillParse) {
  // The server must receive the byte e9 unchanged; only the report replaces it.
  ASSERT_EQ(ftp(kLogon + "C: dele caf\xe9.txt\nS: 250 ok\n", {"del", "hf=caf\xe9.txt"}).exit_code, 0);
  const std::vector<std::string> got = summary();
  ASSERT_EQ(got.size(), 1u);
  // The bytes ef bf bd are U+FFFD in UTF-8, standing in for the single byte e9.
  EXPECT_EQ(got[0], "ftp delete|delete|True|caf\xef\xbf\xbd.txt||0|0|-|");
}

}  // namespace
}  // namespace brimlet
