// EMAIL commands end to end: the real program against the scripted servers.
#include <gtest/gtest.h>

#include <algorithm>

#include "mail_fakes.h"

namespace brimlet {
namespace {

using test::FakePop3;
using test::FakeSmtp;
using test::RunOptions;
using test::RunResult;
using test::ScratchDir;

std::string message(int n, const std::string& body) {
  return "From: s" + std::to_string(n) + "@x.example\r\nTo: me@y.example\r\nSubject: Number " +
         std::to_string(n) + "\r\n\r\n" + body;
}

class MailE2E : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args, bool scaled = false) {
    if (scaled) args.insert(args.begin(), "--time-scale=0.01");
    RunOptions o;
    o.cwd = dir.path();
    return test::run_program(program(scaled), args, o);
  }
  std::string program(bool scaled) {
    std::string& p = scaled ? scaled_ : plain_;
    if (p.empty()) p = scaled ? dir.install_program(true) : dir.install_program(false);
    return p;
  }
  std::vector<std::string> pop3_args(const std::string& sub, int port) {
    return {"email", sub, "host(127.0.0.1)", "port(" + std::to_string(port) + ")", "userid(me)", "password(pw)"};
  }
  ScratchDir dir;
  std::string plain_, scaled_;
};

TEST_F(MailE2E, SendToARecipientFile) {
  dir.write("rcpt.txt", "a@one.example\nB <b@two.example>\nc@three.example (C)\n");
  FakeSmtp server;
  auto r = run({"email", "send", "host(127.0.0.1)", "port(" + std::to_string(server.port()) + ")",
                "from(me@here.example)", "to(rcpt.txt)", "subject(Hello)", "notetext(.just a dot line)"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  server.stop();
  auto cmds = server.commands();
  EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](auto& c) { return c.rfind("RCPT TO:<", 0) == 0; }), 3);
  ASSERT_EQ(server.messages().size(), 1u);
  EXPECT_NE(server.messages()[0].find("To: a@one.example, B <b@two.example>, c@three.example (C)\r\n"),
            std::string::npos);
  EXPECT_NE(server.messages()[0].find("\r\n\r\n..just a dot line\r\n"), std::string::npos);
  // A progress line: on the console's error stream, never in the output.
  EXPECT_NE(r.err.find("Message was sent successfully."), std::string::npos);
  EXPECT_EQ(r.out.find("Message was sent successfully."), std::string::npos);
}

TEST_F(MailE2E, RetrieveEndsWithTheNumberOfMessages) {
  FakePop3 server({message(1, "one\r\n"), message(2, "two\r\n"), message(3, "three\r\n")});
  auto args = pop3_args("retrieve", server.port());
  args.push_back("localfile(inbox.txt)");
  auto r = run(args);
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_NE(dir.read("inbox.txt").find("Message [3 of 3] =-=-=-=-=-=-\r\nFrom: s3@x.example"), std::string::npos);
  r = run(pop3_args("mw", server.port()));
  EXPECT_EQ(r.exit_code, 3) << r.out;
  EXPECT_NE(r.out.find("[3] Mail messages are waiting, totalling 0k in size."), std::string::npos) << r.out;
}

TEST_F(MailE2E, RetrieveToTheConsole) {
  FakePop3 server({message(1, "one\r\n..dotted\r\n"), message(2, "two\r\n")});
  auto args = pop3_args("get", server.port());
  args.push_back("localfile(CON)");
  auto r = run(args);
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("-=-=-=-=-=-= Message [1 of 2] =-=-=-=-=-=-\r\n" + message(1, "one\r\n..dotted\r\n") +
                       "-=-=-=-=-=-= Message [2 of 2] =-=-=-=-=-=-\r\n" + message(2, "two\r\n")),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Retrieving Message"), std::string::npos);
  EXPECT_EQ(r.err.find("Bytes transferred"), std::string::npos);
  EXPECT_FALSE(dir.exists("CON"));
  EXPECT_FALSE(dir.exists("con"));
}

TEST_F(MailE2E, FailuresEndWithTheNegatedCode) {
  FakePop3 server({message(1, "one\r\n")}, [] {
    FakePop3::Options o;
    o.pass_reply = "-ERR wrong";
    return o;
  }());
  auto args = pop3_args("retrieve", server.port());
  args.push_back("localfile(inbox.txt)");
  EXPECT_EQ(run(args).exit_code, 256 - 181);
  args = pop3_args("delete", server.port());
  args.push_back("mn(1)");
  EXPECT_EQ(run(args).exit_code, 181);
  EXPECT_FALSE(dir.exists("inbox.txt"));
}

TEST_F(MailE2E, ControlFileRecordsFetchIntoTheirOwnFiles) {
  FakePop3 server({message(1, "one\r\n"), message(2, "two\r\n")});
  dir.write("get.ctl", "file: \"my box.txt\" USERID(x) mn(2)\nfile:\nfile: plain.txt\n");
  auto r = run({"email", "retrieve", "get.ctl", "host(127.0.0.1)", "port(" + std::to_string(server.port()) + ")",
                "userid(me)", "password(pw)", "controlfile(get.ctl)"});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  server.stop();
  EXPECT_NE(dir.read("my box.txt").find("Subject: Number 2"), std::string::npos);
  EXPECT_EQ(dir.read("my box.txt").find("Subject: Number 1"), std::string::npos);
  EXPECT_NE(dir.read("plain.txt").find("Subject: Number 1"), std::string::npos);
  EXPECT_NE(r.out.find("Retrieving Mail [1 of 3]...x -> my box.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Control file record [2] is not formatted correctly."), std::string::npos);
  auto cmds = server.commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "user x"), cmds.end());
}

TEST_F(MailE2E, SenderTextNeverPullsAProfileValueIntoTheMailFile) {
  ASSERT_EQ(run({"define", "variable", "secret", "topsecret"}).exit_code, 0);
  FakePop3 server({"From: &secret\r\nSubject: x\r\n\r\nbody\r\n"});
  auto args = pop3_args("retrieve", server.port());
  args.insert(args.end(), {"localfile(mbox)", "separator(unix)"});
  EXPECT_EQ(run(args).exit_code, 1);
  std::string got = dir.read("mbox");
  EXPECT_EQ(got.rfind("From &secret ", 0), 0u) << got;
  EXPECT_EQ(got.substr(got.find('\n')), "\nFrom: &secret\nSubject: x\n\nbody\n\n");
  EXPECT_EQ(got.find("topsecret"), std::string::npos);
}

}  // namespace
}  // namespace brimlet
