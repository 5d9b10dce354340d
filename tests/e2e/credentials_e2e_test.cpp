// Where a command finds its login when the user gives none on the command
// line: the password command and the .netrc file, through the real program
// against the scripted peer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ftp/ftp_script.h"
#include "harness/harness.h"
#include "harness/peer.h"
#include "harness/test_ca.h"
#include "http/http_script.h"
#include "mail/mail_script.h"
#include "program_test.h"

namespace brimlet {
namespace {

using test::kLogon;
using test::Peer;
using test::RunResult;

// Fixture for commands run without a full login on the command line. ftp_delete names the server
// and the file but adds no USERID or PASSWORD, so the login comes from what the test sets up: its
// own arguments, the profile written by an earlier define, or the file netrc() writes. Those last
// two stay in place for every later run of the same test, so set-up has to come before the run
// that needs it.
class Credentials : public test::ProgramTest {
 protected:
  // FTP DELETE of "x" on `peer` with `args` added.
  RunResult ftp_delete(const Peer& peer, std::vector<std::string> args) {
    std::vector<std::string> full = {"ftp", "delete", "HOST(127.0.0.1)", "PORT(" + std::to_string(peer.port()) + ")",
                                     "HOSTFILE(x)"};
    full.insert(full.end(), args.begin(), args.end());
    return run(full);
  }
  // Writes the file, sets its mode and points the program at it through NETRC. The default 0600
  // matters: with group or other read permission the program refuses the file, which
  // NetrcOthersMayReadIsRefused brings about by passing 0640.
  void netrc(const std::string& text, mode_t mode = 0600) {
    dir.write("netrc", text);
    ::chmod(dir.file("netrc").c_str(), mode);
    // Appended to the environment of the runs that follow, so a test calls this once, before its
    // first run. A second call would leave two NETRC entries.
    env.push_back("NETRC=" + dir.file("netrc"));
  }
};

// The logon dialogue followed by one DELE of the file ftp_delete names. The peer is scripted to
// hear the right user and password first, so exit code 0 with the script played out shows that the
// login was found, not merely that something connected.
const std::string kDelete = kLogon + "C: dele x\nS: 250 ok\n";

TEST_F(Credentials, PasswordCommandGivesThePasswordOrFailsBeforeConnecting) {
  // Prints two lines. Just the first is the password; if the second were sent along, the PASS line
  // would no longer match the peer's script.
  dir.write("pw.sh", "#!/bin/sh\necho s3cret\necho second line\n");
  ::chmod(dir.file("pw.sh").c_str(), 0700);
  // Three ways to the same password: a plain command, an executable script, and two printf calls
  // that need a shell for the ";" and write the password in two pieces. "s3c" and "ret" must be
  // joined up to the newline, so taking the first piece read would fail the logon.
  for (const std::string& command : {std::string("echo s3cret"), dir.file("pw.sh"), std::string("printf 's3c'; printf 'ret\\n'")}) {
    Peer peer(kDelete);
    // MESSAGEFILE moves the messages into a file, which gives three places to search for a leaked
    // password: that file, standard output and standard error.
    RunResult r = ftp_delete(peer, {"USERID(anon)", "PASSWORDCOMMAND(" + command + ")", "MESSAGEFILE(msgs.txt)"});
    EXPECT_EQ(r.exit_code, 0) << command << r.out << r.err;
    expect_clean(peer);
    EXPECT_EQ(dir.read("msgs.txt").find("s3cret"), std::string::npos);
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
  }
  // A command that must fail and a part of the message expected. The text is searched for, not
  // compared whole, so the row for a program that cannot be started leaves out the reason that
  // follows. Two rows separate output from status: "true" succeeds but prints nothing, and "echo
  // 'x' ; exit 4" prints a usable word but is refused for its status.
  struct Failure {
    std::string command;
    std::string message;
  } failures[] = {
      {"false", "The password command exited with status 1."},
      {"true", "The password command gave no output."},
      {"/nonexistent/pw-tool", "The password command \"/nonexistent/pw-tool\" could not be started"},
      {"echo 'x' ; exit 4", "The password command exited with status 4."},
      {"sleep 30", "The password command did not finish in time."},
      {"head -c 300 /dev/zero | tr '\\\\0' a", "The password command gave a password longer than 40 characters."},
  };
  for (const auto& f : failures) {
    // This script holds no logon, since the password is fetched before connecting and its failure
    // ends the run there.
    Peer peer("N: 300\n");
    RunResult r = ftp_delete(peer, {"USERID(anon)", "PASSWORDCOMMAND(" + f.command + ")"});
    EXPECT_EQ(r.exit_code, 5) << f.command << r.out << r.err;
    EXPECT_NE(r.out.find(f.message), std::string::npos) << f.command << ": " << r.out;
    expect_clean(peer);
  }
  // PASSWORD wins over the command, which then never runs.
  Peer peer(kDelete);
  // The command would leave a file named "ran" behind if it were started, so the missing file is
  // the evidence that it was not.
  RunResult r = ftp_delete(peer, {"USERID(anon)", "PASSWORD(s3cret)", "PASSWORDCOMMAND(touch ran)"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(dir.exists("ran"));
  expect_clean(peer);
}

// A control-file record's own password command logs that record on.
TEST_F(Credentials, RecordsPasswordCommand) {
  // A single exchange is enough: the second record fails at its password command, before any
  // request for /b is made.
  Peer peer(test::http_exchange(test::http_reply("200 OK", "mine")));
  dir.write("urls.ctl", "file: a.txt http://" + peer.address() + "/a USERID(ru) PASSWORDCOMMAND(echo rpw)\n"
                        "file: b.txt http://" + peer.address() + "/b USERID(rv) PASSWORDCOMMAND(false)\n");
  RunResult r = run({"http", "get", "CONTROLFILE(urls.ctl)"});
  // The first record succeeded, yet the run ends with the second one's code; a.txt is kept all the
  // same.
  EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
  EXPECT_NE(r.out.find("The password command exited with status 1."), std::string::npos) << r.out;
  expect_clean(peer);
  // Stops the test here if the count is wrong, because the next line indexes the first request.
  ASSERT_EQ(peer.requests().size(), 1u);
  // Basic carries the user id and password joined by a colon in Base64, so this one header shows
  // that the record's USERID and its command's output were both used.
  EXPECT_NE(peer.requests()[0].find("\r\nAuthorization: Basic cnU6cnB3\r\n"), std::string::npos);
  EXPECT_EQ(dir.read("a.txt"), "mine");
  EXPECT_FALSE(dir.exists("b.txt"));
}

// Defines a working command for FTP and a failing one for POP3. Were the POP3 command picked for
// the FTP delete, "false" would end the run with 5 instead of 0.
TEST_F(Credentials, DefinedPasswordCommandIsThatServerKinds) {
  ASSERT_EQ(run({"define", "ftp_passwordcommand", "echo s3cret"}).exit_code, 0);
  ASSERT_EQ(run({"define", "pop3_passwordcommand", "false"}).exit_code, 0);
  Peer peer(kDelete);
  RunResult r = ftp_delete(peer, {"USERID(anon)"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  expect_clean(peer);
  // The profile holds the key in its own spelling, whatever case and underscores the define was
  // typed with.
  EXPECT_NE(dir.read("brimlet.ini").find("FTPPasswordCommand=echo s3cret\n"), std::string::npos);
}

TEST_F(Credentials, NetrcGivesTheLoginOfTheHostNamed) {
  // The entry wanted comes last on purpose. Before it stand another machine's login, which must
  // not be taken, and a macdef whose body runs to the empty line; a reader that took "ls" for a
  // keyword or stopped at the macro would miss 127.0.0.1.
  netrc("machine other login nobody password wrong\nmacdef init\nls\n\nmachine 127.0.0.1 login anon password s3cret\n");
  {
    Peer peer(kDelete);
    RunResult r = ftp_delete(peer, {});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // Both halves of the login came from the file, so there was nothing left to ask for.
    EXPECT_EQ(r.out.find("Please enter"), std::string::npos) << r.out;
    expect_clean(peer);
  }
  {
    // A user id given picks the entry with that login, or none.
    Peer peer("S: 220 ready\nC: user someone\nS: 331 password please\nC: pass typed\nS: 230 in\nC: dele x\nS: 250 ok\n");
    // The entry for this host has the login anon, which is not the user given, so its password
    // must not be mixed in; the script's "pass typed" checks that.
    RunResult r = ftp_delete(peer, {"USERID(someone)", "PASSWORD(typed)"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    expect_clean(peer);
  }
  {
    // NETRC(no): the file is not read, the user id is asked for.
    Peer peer("N: 300\n");
    RunResult r = ftp_delete(peer, {"NETRC(no)"});
    EXPECT_EQ(r.exit_code, 2) << r.out;
    // The file written above would have supplied the user id, so the prompt itself shows that it
    // was left unread.
    EXPECT_NE(r.out.find("Please enter your FTP userid:"), std::string::npos) << r.out;
    expect_clean(peer);
  }
}

// The default entry is FTP's: mail goes out without AUTH, a POP3 command
// still asks for its user.
TEST_F(Credentials, NetrcDefaultServesFtpOnly) {
  // With no machine entry in the file, the default is the one candidate for all three runs below,
  // which differ in the kind of server.
  netrc("default login anon password s3cret\n");
  Peer smtp(test::smtp_accepted());
  RunResult r = run({"email", "send", "host(127.0.0.1)", "port(" + std::to_string(smtp.port()) + ")",
                     "from(jo@here.example)", "to(bo@there.example)", "subject(Hi)", "notetext(text)"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_clean(smtp);
  Peer pop3("N: 300\n");
  r = run({"email", "mw", "host(127.0.0.1)", "port(" + std::to_string(pop3.port()) + ")"});
  // An unanswered prompt ends this command with 254, where the FTP delete above ends with 2.
  EXPECT_EQ(r.exit_code, 254) << r.out;
  EXPECT_NE(r.out.find("Please enter your POP3 userid:"), std::string::npos) << r.out;
  expect_clean(pop3);
  Peer ftp(kDelete);
  r = ftp_delete(ftp, {});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  expect_clean(ftp);
}

TEST_F(Credentials, NetrcOthersMayReadIsRefused) {
  // The entry matches the host and holds the right login, so the group's read permission is the
  // sole ground for refusal.
  netrc("machine 127.0.0.1 login anon password s3cret\n", 0640);
  Peer peer("N: 300\n");
  RunResult r = ftp_delete(peer, {});
  EXPECT_EQ(r.exit_code, 5) << r.out;
  EXPECT_NE(r.out.find("holds passwords but others may read it"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
  expect_clean(peer);
}

// HTTP Basic from .netrc goes to the host named, never to the host a
// redirect leads to; a control file's records each look up their own, and
// the default entry serves none of them.
TEST_F(Credentials, NetrcHttpBasicOnlyForTheHostNamed) {
  // Made before the redirecting peer, whose Location header needs this one's port.
  Peer elsewhere(test::http_exchange(test::http_reply("200 OK", "moved here")));
  // The redirect leads to the same machine under another name. Credentials go by the name in the
  // URL, so localhost counts as a different host from 127.0.0.1.
  Peer named(test::http_exchange("HTTP/1.0 302 Found\r\nLocation: http://localhost:" +
                                 std::to_string(elsewhere.port()) + "/b\r\nContent-Length: 0\r\n\r\n"));
  // The default entry is a second trap: a program that looked localhost up after the redirect
  // would find it and send d's login, which the search for any Authorization header below would
  // catch.
  netrc("machine 127.0.0.1 login u password p\ndefault login d password e\n");
  RunResult r = run({"http", "get", "HOSTFILE(http://127.0.0.1:" + std::to_string(named.port()) + "/a)", "LOCALFILE(a)"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_clean(named);
  expect_clean(elsewhere);
  ASSERT_EQ(named.requests().size(), 1u);
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_NE(named.requests()[0].find("\r\nAuthorization: Basic dTpw\r\n"), std::string::npos) << named.requests()[0];
  EXPECT_EQ(elsewhere.requests()[0].find("Authorization"), std::string::npos) << elsewhere.requests()[0];

  // Both records go to the same peer and port; the host name in the URL is the one thing that
  // decides whether a login is sent.
  Peer one(test::http_exchanges({test::http_reply("200 OK", "1"), test::http_reply("200 OK", "2")}));
  dir.write("urls.ctl", "file: 1.txt http://127.0.0.1:" + std::to_string(one.port()) + "/1\nfile: 2.txt http://localhost:" +
                            std::to_string(one.port()) + "/2\n");
  r = run({"http", "get", "CONTROLFILE(urls.ctl)"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_clean(one);
  ASSERT_EQ(one.requests().size(), 2u);
  EXPECT_NE(one.requests()[0].find("Authorization: Basic dTpw\r\n"), std::string::npos) << one.requests()[0];
  // The default entry is FTP's: no web server gets it.
  EXPECT_EQ(one.requests()[1].find("Authorization"), std::string::npos) << one.requests()[1];
}

// A client certificate for a server that asks for one, its key plain or
// encrypted (the passphrase typed, or from the password command); a key
// others may read, a wrong passphrase, no certificate at all.
TEST_F(Credentials, ClientCertificateForAServerThatRequiresOne) {
  const test::TestCa& ca = test::TestCa::get();
  // The same key that works in the first case, copied so that its mode can be loosened without
  // touching the shared one. Its contents are therefore not the reason for the refusal.
  dir.write("open.key", test::read_file(ca.client().key));
  ::chmod(dir.file("open.key").c_str(), 0644);
  // Certificate and key in one file, for the case that gives CERT without KEY. It holds the key,
  // so it needs owner-only mode as well.
  dir.write("both.pem", test::read_file(ca.client().cert) + test::read_file(ca.client().key));
  ::chmod(dir.file("both.pem").c_str(), 0600);
  // One way of presenting a certificate. "typed" is fed to standard input for the passphrase
  // prompt, and "code" also selects the peer's script: 0 for a completed download, 77 for files
  // refused before connecting, 61 for a server that turns the client away.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string typed;
    int code;
    std::string message;
  } cases[] = {
      {"plain key", {"CERT(" + ca.client().cert + ")", "KEY(" + ca.client().key + ")"}, "", 0, ""},
      {"typed passphrase", {"CERT(" + ca.client().cert + ")", "KEY(" + ca.client_encrypted_key() + ")"},
       std::string(test::TestCa::kKeyPassphrase) + "\n", 0, "Please enter the passphrase of the key "},
      {"passphrase from the command",
       {"CERT(" + ca.client().cert + ")", "KEY(" + ca.client_encrypted_key() + ")",
        "PASSWORDCOMMAND(echo '" + std::string(test::TestCa::kKeyPassphrase) + "')"},
       "", 0, ""},
      {"wrong passphrase", {"CERT(" + ca.client().cert + ")", "KEY(" + ca.client_encrypted_key() + ")"}, "wrong\n", 77,
       "The key file " + ca.client_encrypted_key() + " cannot be used: "},
      {"key others may read", {"CERT(" + ca.client().cert + ")", "KEY(" + dir.file("open.key") + ")"}, "", 77,
       "may be read by others: make it readable by its owner only (chmod 600)."},
      {"certificate without KEY", {"CERT(" + ca.client().cert + ")"}, "", 77,
       "The client certificate file " + ca.client().cert + " holds no private key: KEY names the file that does."},
      {"both in one file", {"CERT(" + dir.file("both.pem") + ")"}, "", 0, ""},
      {"missing certificate", {"CERT(" + dir.file("none.pem") + ")", "KEY(" + ca.client().key + ")"}, "", 77,
       "The client certificate file " + dir.file("none.pem") + " cannot be used: No such file or directory."},
      // TLS 1.3 servers say so after the handshake, at the first read.
      {"no certificate", {}, "", 61, "certificate required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool shown = c.code == 0;
    // Anything but 77 gets as far as TLS. "wrong passphrase" (77) therefore gets a peer that
    // expects no one, "no certificate" (61) one that refuses the client, and "plain key" (0) one
    // that accepts it and serves the file.
    const bool shaken = c.code != 77;
    // A refused handshake is tried again, as any failed download.
    Peer peer(!shaken ? "N: 300\n"
                      : shown ? "T: accept client-cert\n" + test::http_exchange(test::http_reply("200 OK", "mine"))
                              : "T: refused client-cert\n",
              test::PeerOptions{.repeat = !shown});
    // CACERT is given in every case so that the server's own certificate verifies; what differs is
    // the client's side alone.
    std::vector<std::string> args = {"http", "get", "HOSTFILE(https://127.0.0.1:" + std::to_string(peer.port()) + "/f)",
                                     "LOCALFILE(f)", "CACERT(" + ca.ca_file() + ")"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Set for every case, also when nothing is typed, or the passphrase of an earlier case would
    // still be waiting for the next run.
    input = c.typed;
    RunResult r = run(args);
    EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    // Holds for the prompt, for the error messages and for a passphrase that came from the
    // command.
    EXPECT_EQ(r.out.find(test::TestCa::kKeyPassphrase), std::string::npos) << r.out;
    expect_clean(peer);
    if (shown) {
      EXPECT_EQ(dir.read("f"), "mine");
      // Read from the server's side: the certificate arrived and is the client's, which a
      // successful download alone would not prove.
      EXPECT_EQ(peer.client_certificates(), std::vector<std::string>{"brimlet client"});
    }
  }
}

// The same certificate for POP3 and SMTP over TLS; from the profile this time.
TEST_F(Credentials, ClientCertificateForMailFromTheProfile) {
  const test::TestCa& ca = test::TestCa::get();
  // Both commands below carry no CERT or KEY, so a certificate seen by either server can come from
  // these two profile entries alone. Hence the ASSERT: without them the rest has nothing to test.
  ASSERT_EQ(run({"define", "cert", ca.client().cert}).exit_code, 0);
  ASSERT_EQ(run({"define", "key", ca.client().key}).exit_code, 0);
  const test::Pop3Box box({"Subject: one\r\n\r\nbody\r\n"});
  // With TLS(implicit) the handshake precedes the POP3 greeting, so the T line has to stand ahead
  // of the logon.
  Peer peer("T: accept client-cert\n" + box.logon("me", "pw") + box.stat());
  RunResult r = run({"email", "mw", "host(127.0.0.1)", "port(" + std::to_string(peer.port()) + ")", "userid(me)",
                     "password(pw)", "TLS(implicit)", "CACERT(" + ca.ca_file() + ")"});
  // 1 is the expected result here and no failure: the box holds one message.
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  expect_clean(peer);
  EXPECT_EQ(peer.client_certificates(), std::vector<std::string>{"brimlet client"});

  // And for SMTP over TLS.
  Peer smtp("T: accept client-cert\nR: 220 fake ready\nC: EHLO [127.0.0.1]\nR: 250 OK\n" +
            test::smtp_envelope({"bo@there.example"}) + test::smtp_text_and_quit());
  r = run({"email", "send", "host(127.0.0.1)", "port(" + std::to_string(smtp.port()) + ")", "from(jo@here.example)",
           "to(bo@there.example)", "subject(Hi)", "notetext(signed in)", "TLS(implicit)", "CACERT(" + ca.ca_file() + ")"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_clean(smtp);
  EXPECT_EQ(smtp.client_certificates(), std::vector<std::string>{"brimlet client"});
}

// CACERT naming a hashed directory trusts the certificates in it.
TEST_F(Credentials, CaDirectoryOfHashedCertificates) {
  const test::TestCa& ca = test::TestCa::get();
  // OpenSSL finds an issuer in a directory by file name, the hash of the certificate's subject.
  // The tool computes it here, so the test keeps working when the CA certificate changes.
  RunResult hash = test::run_program("/usr/bin/openssl", {"x509", "-hash", "-noout", "-in", ca.ca_file()}, {});
  ASSERT_EQ(hash.exit_code, 0);
  // Cuts the newline and adds the index of the first certificate with that hash: output "1a2b3c4d"
  // would give "1a2b3c4d.0".
  const std::string name = hash.out.substr(0, hash.out.find('\n')) + ".0";
  ASSERT_EQ(::mkdir(dir.file("cas").c_str(), 0700), 0);
  dir.write("cas/" + name, test::read_file(ca.ca_file()));
  // A file with an ordinary name beside the hashed one must not disturb the lookup.
  dir.write("cas/README", "not a certificate\n");
  Peer peer("T: accept\n" + test::http_exchange(test::http_reply("200 OK", "trusted")));
  RunResult r = run({"http", "get", "HOSTFILE(https://127.0.0.1:" + std::to_string(peer.port()) + "/f)", "LOCALFILE(f)",
                     "CACERT(" + dir.file("cas") + ")"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_clean(peer);
  EXPECT_EQ(dir.read("f"), "trusted");

  // A directory without hashed names trusts nothing, and says so.
  ASSERT_EQ(::mkdir(dir.file("empty").c_str(), 0700), 0);
  Peer none("N: 300\n");
  r = run({"http", "get", "HOSTFILE(https://127.0.0.1:" + std::to_string(none.port()) + "/f)", "LOCALFILE(g)",
           "CACERT(" + dir.file("empty") + ")"});
  // Refused while the options are checked, before any connection, with the same code as an
  // unusable certificate or key file.
  EXPECT_EQ(r.exit_code, 77) << r.out;
  EXPECT_NE(r.out.find("holds no hashed certificates"), std::string::npos) << r.out;
  expect_clean(none);
}

}  // namespace
}  // namespace brimlet
