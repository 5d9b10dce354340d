/*
 * Checks how resolve_parameters fills a CommandRecord from keywords, the profile, control files,
 * URLs and operation defaults, and when it stops to prompt or refuse. A test writes brimlet.ini
 * into a scratch directory, picks an operation and calls the fixture's resolve, which builds an
 * argument list and leaves the captured output in prompts_. The expected result is 0 when nothing
 * is missing, 2 for an unanswered prompt, 5 for a refusal, 20 for an unreadable control file and
 * 112 for a bad URL. Standard input and the profile path outlive a test, so the fixture swaps and
 * restores both.
 */
#include "front/resolve.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/entry.h"
#include "front/define.h"
#include "harness/harness.h"
#include "support/profile.h"
#include "support/text_utils.h"

namespace brimlet {
namespace {

// Resolution with a private profile and no console input: any prompt that
// shows ends at once with 2.
class Resolve : public testing::Test {
 protected:
  void SetUp() override {
    // Duplicated before descriptor 0 is overwritten, because TearDown has no other way back to the
    // real input.
    saved_stdin_ = ::dup(0);
    // Reading /dev/null gives end of file at once, so a prompt cannot block the run.
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::close(null_fd);
    set_profile_path(dir_.file("brimlet.ini"));
  }
  void TearDown() override {
    ::dup2(saved_stdin_, 0);
    ::close(saved_stdin_);
    set_profile_path("brimlet.ini");
  }
  void profile(const std::string& text) { dir_.write("brimlet.ini", text); }

  // The operation comes from the record, so set it before the call; a zeroed record behaves as an
  // FTP transfer. The words "cmd" and "sub" merely fill the places before the keywords.
  int resolve(CommandRecord& r, std::vector<std::string> keywords) {
    std::vector<std::string> args = {"brimlet", "cmd", "sub"};
    args.insert(args.end(), keywords.begin(), keywords.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of args, so the list must be complete by now: a later
    // insert could move the strings and leave them dangling.
    for (auto& a : args) argv.push_back(a.data());
    testing::internal::CaptureStdout();
    int rc = resolve_parameters(r, command_defaults(r.operation), static_cast<int>(argv.size()), argv.data());
    // Ends the capture started just before the call and replaces the previous text, so check
    // prompts_ before resolving again.
    prompts_ = testing::internal::GetCapturedStdout();
    return rc;
  }

  test::ScratchDir dir_;
  std::string prompts_;
  int saved_stdin_ = -1;
};

// Enough for an FTP transfer to resolve without a prompt. Tests that add keywords work on a copy.
const std::vector<std::string> kFtpLogon = {"host(h)", "userid(u)", "password(p)", "hf(a)",
                                            "lf(b)"};

TEST_F(Resolve, OperationDefaultsAndProxyPorts) {
  profile("[Brimlet]\nFTPProxyPort=821\nHTTPProxyPort=3128\n");
  CommandRecord ftp{};
  EXPECT_EQ(resolve(ftp, kFtpLogon), 0) << prompts_;
  EXPECT_EQ(ftp.port, 21);
  EXPECT_EQ(ftp.proxy_port, 821);
  EXPECT_EQ(ftp.message_file, "cons");

  CommandRecord given{};
  std::vector<std::string> k = kFtpLogon;
  // Keywords beat both other sources: 990 replaces the default 21, and 312 replaces the profile's
  // 821. Upper-case and short spellings are both accepted.
  k.insert(k.end(), {"PORT(990)", "pp(312)"});
  EXPECT_EQ(resolve(given, k), 0);
  EXPECT_EQ(given.port, 990);
  EXPECT_EQ(given.proxy_port, 312);

  CommandRecord http{};
  http.operation = Operation::http_retrieve;
  EXPECT_EQ(resolve(http, {"hf(http://www.example.org/)", "lf(x)"}), 0) << prompts_;
  EXPECT_EQ(http.port, 80);
  EXPECT_EQ(http.proxy_port, 3128);
  EXPECT_EQ(http.host, "");  // HTTP takes its host in its own driver

  CommandRecord smtp{};
  smtp.operation = Operation::email_send;
  EXPECT_EQ(resolve(smtp, {"host(m)", "from(a)", "to(b)", "subject(s)", "notetext(hi)"}), 0);
  EXPECT_EQ(smtp.port, 25);
  EXPECT_EQ(smtp.proxy_port, 0);

  // The profile names proxy ports for FTP and HTTP alone, so the 23 here and the 0 for sending
  // mail are the operations' own defaults.
  CommandRecord pop3{};
  pop3.operation = Operation::mail_waiting;
  EXPECT_EQ(resolve(pop3, {"host(m)", "user(u)", "pw(p)"}), 0) << prompts_;
  EXPECT_EQ(pop3.port, 110);
  EXPECT_EQ(pop3.proxy_port, 23);
}

TEST_F(Resolve, ProfileDefaultsFillOnlyEmptyFields) {
  // Stored passwords are scrambled, and scramble_text changes its argument in place. The checks
  // below expect plain text, so resolution has to undo it.
  std::string secret = "s3cret";
  scramble_text(secret);
  std::string mail = "pw";
  scramble_text(mail);
  profile("[Brimlet]\nFTPServerAddress=ftp.example\nDefaultFtpUserid=anna\n"
          "DefaultPOP3Userid=mia@" + mail + "\nPOP3MailAddress=pop.example\n"
          "FTPProxyServer=none\nProxyServerIgnoreFile=none\nPop3ProxyServer=pp.example\n"
          "\n[PasswordValue]\nanna=" + secret + "\n");
  CommandRecord ftp{};
  // The user id must be settled before the password: "anna" comes from DefaultFtpUserid and is
  // then the key looked up under [PasswordValue].
  EXPECT_EQ(resolve(ftp, {"hf(a)", "lf(b)"}), 0) << prompts_;
  EXPECT_EQ(ftp.host, "ftp.example");
  EXPECT_EQ(ftp.userid, "anna");
  EXPECT_EQ(ftp.password, "s3cret");
  EXPECT_EQ(ftp.proxy_host, "");              // "none" from the profile is emptied
  EXPECT_EQ(ftp.proxy_ignore_file, "none");   // ... but the ignore file's stays

  CommandRecord pop3{};
  pop3.operation = Operation::mail_waiting;
  EXPECT_EQ(resolve(pop3, {"password(given)"}), 0) << prompts_;
  EXPECT_EQ(pop3.host, "pop.example");
  EXPECT_EQ(pop3.userid, "mia");
  EXPECT_EQ(pop3.password, "pw");  // the entry replaces a given password
  EXPECT_EQ(pop3.proxy_host, "pp.example");

  CommandRecord pop3_user{};
  pop3_user.operation = Operation::mail_waiting;
  // A given user id sets the whole DefaultPOP3Userid entry aside, password included, so bob is
  // asked for his own instead of getting mia's.
  EXPECT_EQ(resolve(pop3_user, {"userid(bob)"}), 2);
  EXPECT_EQ(prompts_, "Please enter your POP3 password:\n\n");

  // ProxyIsActive=Off silences the profile's proxy server but not a PROXYHOST keyword.
  profile("[Brimlet]\nProxyIsActive=Off\nFTPProxyServer=proxy.example\n");
  CommandRecord off{};
  EXPECT_EQ(resolve(off, kFtpLogon), 0);
  EXPECT_EQ(off.proxy_host, "");
  CommandRecord keyword{};
  std::vector<std::string> k = kFtpLogon;
  k.push_back("PROXYHOST(p.example)");
  EXPECT_EQ(resolve(keyword, k), 0);
  EXPECT_EQ(keyword.proxy_host, "p.example");
  // As a keyword, "none" or its short form empties the proxy host in either case. PIFILE(NONE)
  // empties the ignore file too, unlike the profile's "none" above.
  for (const char* word : {"PROXYHOST(none)", "PH(N)"}) {
    CommandRecord none{};
    k = kFtpLogon;
    k.push_back(word);
    k.push_back("PIFILE(NONE)");
    EXPECT_EQ(resolve(none, k), 0);
    EXPECT_EQ(none.proxy_host, "") << word;
    EXPECT_EQ(none.proxy_ignore_file, "") << word;
  }
}

// A token command (given, or the profile's from DEFINE) logs on without a
// password: none is asked for; DELIVER names no mail file to ask for.
TEST_F(Resolve, TokenLoginsAndDeliveryAskForNothingMore) {
  profile("[Brimlet]\nMailTokenCommand=oauth2-token me\nMailAuth=oauthbearer\n");
  CommandRecord send{};
  send.operation = Operation::email_send;
  EXPECT_EQ(resolve(send, {"host(h)", "from(a@b.example)", "to(c@d.example)", "subject(s)", "notetext(t)",
                           "userid(me)"}),
            0)
      << prompts_;
  EXPECT_EQ(send.token_command, "oauth2-token me");
  EXPECT_EQ(send.auth_mechanism, kAuthOauthbearer);
  EXPECT_EQ(send.password, "");
  CommandRecord get{};
  get.operation = Operation::email_retrieve;
  EXPECT_EQ(resolve(get, {"host(h)", "userid(me)", "auth(xoauth2)", "deliver(procmail)"}), 0) << prompts_;
  EXPECT_EQ(get.auth_mechanism, kAuthXoauth2);  // the keyword wins
  EXPECT_EQ(get.local_file, "");
  // AUTH(plain) with a token command still wants the password.
  CommandRecord plain{};
  plain.operation = Operation::mail_waiting;
  EXPECT_EQ(resolve(plain, {"host(h)", "userid(me)", "auth(plain)"}), 2);
  EXPECT_EQ(prompts_, "Please enter your POP3 password:\n\n");
  // This profile has no token command, and its MailAuth value is refused with 5 although the
  // keywords are complete.
  profile("[Brimlet]\nMailAuth=cram-md5\n");
  CommandRecord bad{};
  bad.operation = Operation::email_send;
  EXPECT_EQ(resolve(bad, {"host(h)", "from(a@b.example)", "to(c@d.example)", "subject(s)", "notetext(t)"}), 5);
}

TEST_F(Resolve, ControlFileAndUrlSteps) {
  dir_.write("ctl", "host(from-file) userid(v)\nfile: a b\n");
  CommandRecord r{};
  // The host in the control file replaces the one given earlier on the command line, and the
  // "file:" line is counted as one record.
  EXPECT_EQ(resolve(r, {"host(cmdline)", "password(p)", "cf(" + dir_.file("ctl") + ")"}), 0)
      << prompts_;
  EXPECT_EQ(r.host, "from-file");
  EXPECT_EQ(r.userid, "v");
  EXPECT_EQ(r.record_count, 1);  // so no host-file or local-file prompt

  CommandRecord missing{};
  EXPECT_EQ(resolve(missing, {"cf(" + dir_.file("nope") + ")"}), 20);
  EXPECT_EQ(prompts_, "Error reading control file (" + dir_.file("nope") + ")");

  CommandRecord url{};
  // The URL is split into host, port and path. Its host wins over host(given), and the path keeps
  // its leading slash.
  EXPECT_EQ(resolve(url, {"host(given)", "user(u)", "pw(p)", "lf(x)",
                          "hf(ftp://ftp.example.org:2121/pub/f.txt)"}),
            0);
  EXPECT_EQ(url.host, "ftp.example.org");
  EXPECT_EQ(url.host_file, "/pub/f.txt");
  EXPECT_EQ(url.port, 2121);
}

// What the user gave is refused before any prompt, whichever source it
// came from; the refusal is said and the result is 5.
TEST_F(Resolve, RefusalsEndResolutionBeforeAnyPrompt) {
  // One character over the limits of 499 and 40, so these rows test the exact boundary.
  const std::string x500(500, 'x');
  const std::string x41(41, 'x');
  struct {
    std::string profile;
    std::vector<std::string> keywords;
    bool pop3;
    const char* said;
  } cases[] = {
      {"", {"host(h)", "LOCALFLIE(x)"}, false, "Keyword LOCALFLIE is not valid. Did you mean LOCALFILE?"},
      {"[Brimlet]\nFTPServerAddress=" + x500, {"user(u)", "pw(p)", "hf(a)", "lf(b)"}, false,
       "Value of FTPServerAddress is too long (at most 499 characters)."},
      {"[Brimlet]\nDefaultFtpUserid=" + x41, {"host(h)"}, false,
       "Value of DefaultFtpUserid is too long (at most 40 characters)."},
      {"[PasswordValue]\nanna=" + x41, {"host(h)", "user(anna)", "hf(a)", "lf(b)"}, false,
       "Value of the password stored for anna is too long (at most 40 characters)."},
      {"[Brimlet]\nFTPProxyPort=99999\nFTPProxyServer=proxy.example", {"host(h)", "user(u)", "pw(p)"},
       false, "Invalid port (99999)."},
      {"[Brimlet]\nDefaultPOP3Userid=" + x41 + "@pw", {"host(h)"}, true,
       "Value of DefaultPOP3Userid is too long (at most 40 characters)."},
  };
  for (const auto& c : cases) {
    // Written even when the row has no profile text, so that settings of the previous row do not
    // carry over.
    profile(c.profile + "\n");
    CommandRecord r{};
    if (c.pop3) r.operation = Operation::mail_waiting;
    EXPECT_EQ(resolve(r, c.keywords), 5) << c.said;
    // Exact equality also shows that no prompt was printed: the DefaultFtpUserid row, for one,
    // lacks a password and both file names.
    EXPECT_EQ(prompts_, c.said);
  }
  // A proxy port that is no port does not matter while no proxy is used.
  profile("[Brimlet]\nFTPProxyPort=abc\n");
  CommandRecord no_proxy{};
  EXPECT_EQ(resolve(no_proxy, kFtpLogon), 0) << prompts_;
  EXPECT_EQ(no_proxy.proxy_port, 21);
  // With a proxy in use, the PROXYPORT keyword takes the place of the profile's "abc", which
  // therefore causes no refusal.
  CommandRecord given{};
  std::vector<std::string> k = kFtpLogon;
  k.insert(k.end(), {"PROXYHOST(p.example)", "PROXYPORT(2121)"});
  EXPECT_EQ(resolve(given, k), 0) << prompts_;
  EXPECT_EQ(given.proxy_port, 2121);
}

TEST_F(Resolve, HostStaysHostAndUrlPortsAreChecked) {
  CommandRecord r{};
  // A name with dots and a slash could pass for host and path, but without a scheme it stays a
  // file name.
  EXPECT_EQ(resolve(r, {"host(ftp.example.com)", "user(u)", "pw(p)", "lf(x)",
                        "HOSTFILE(release-1.2/notes.txt)"}),
            0);
  EXPECT_EQ(r.host, "ftp.example.com");
  EXPECT_EQ(r.host_file, "release-1.2/notes.txt");
  CommandRecord bad{};
  // 108546 is above 65535. Cut to 16 bits it would become 43010 and look valid, so the range has
  // to be checked on the full number.
  EXPECT_EQ(resolve(bad, {"user(u)", "pw(p)", "lf(x)", "hf(ftp://ftp.example.org:108546/f)"}), 112);
  EXPECT_EQ(prompts_, "Invalid URL (ftp://ftp.example.org:108546/f).");
}

// A URL's user id and password come before the profile's and before any
// prompt; ftps:// is implicit TLS on 990 whatever the profile says.
TEST_F(Resolve, UrlCredentialsAndImplicitTls) {
  profile("[Brimlet]\nDefaultFtpUserid=profiled\nTlsMode=no\n");
  CommandRecord r{};
  EXPECT_EQ(resolve(r, {"lf(x)", "hf(ftps://anna:pw@h.example/f)"}), 0) << prompts_;
  EXPECT_EQ(prompts_, "");
  EXPECT_EQ(r.userid, "anna");
  EXPECT_EQ(r.password, "pw");
  EXPECT_EQ(r.tls_mode, kTlsImplicit);
  EXPECT_EQ(r.port, 990);
  EXPECT_EQ(r.host_file, "/f");

  CommandRecord refused{};
  EXPECT_EQ(resolve(refused, {"lf(x)", "TLS(no)", "hf(ftps://h.example/f)"}), 5);
  EXPECT_EQ(prompts_, "An ftps:// URL is always encrypted: it does not go with TLS(no).");
  CommandRecord bad{};
  // %0A decodes to a line feed, which would end an FTP command line early, so the URL is refused.
  // The message masks the password.
  EXPECT_EQ(resolve(bad, {"lf(x)", "hf(ftp://u:s3cret%0A@h/f)"}), 112);
  EXPECT_EQ(prompts_, "Invalid URL (ftp://u:****@h/f).");

  // HTTP: the user id from the URL, its password asked for.
  CommandRecord http{};
  http.operation = Operation::http_retrieve;
  EXPECT_EQ(resolve(http, {"lf(x)", "hf(http://usr@h/x)"}), 2);
  // rfind from position 0 can match only at the start, so this tests the beginning of the output
  // and leaves the rest open.
  EXPECT_EQ(prompts_.rfind("Please enter your HTTP password:\n", 0), 0u) << prompts_;
  EXPECT_EQ(http.userid, "usr");
  // For HTTP the host stays inside the URL, from which just the user id is taken out.
  EXPECT_EQ(http.host_file, "http://h/x");
}

// The mail user entry in both forms: "@" inside the user id reads back.
TEST_F(Resolve, MailUserEntryWithAnAddress) {
  struct {
    const char* userid;
    const char* password;
  } cases[] = {{"anna@example.com", "s3cret"}, {"plain", "x9@y"}, {"100%@x", "p@ss%40"}};
  for (const auto& c : cases) {
    std::string password = c.password;
    scramble_text(password);
    profile("[Brimlet]\nDefaultPOP3Userid=" + mail_user_entry(c.userid, password) + "\n");
    CommandRecord r{};
    r.operation = Operation::mail_waiting;
    // Only the host is given, so both user id and password must be read back from the entry.
    EXPECT_EQ(resolve(r, {"host(h)"}), 0) << prompts_;
    EXPECT_EQ(r.userid, c.userid);
    EXPECT_EQ(r.password, c.password);
  }
  EXPECT_EQ(mail_user_entry("plain", "zz"), "plain@zz");  // the old form where it reads back
  // A leading "@" marks the escaped form, in which "@" becomes %40 and "%" becomes %25. The next
  // plain "@" then ends the user id.
  EXPECT_EQ(mail_user_entry("a@b%c", "zz"), "@a%40b%25c@zz");
}

TEST_F(Resolve, SynchronisationTakesNamesFromDirectories) {
  CommandRecord r{};
  r.operation = Operation::ftp_sync_local;
  // No file names are given: the directories move into the file fields, lose their trailing slash
  // and leave the directory fields empty. Backslashes become forward slashes.
  EXPECT_EQ(resolve(r, {"host(h)", "user(u)", "pw(p)", "hd(/pub/)", "ld(c:\\data\\)"}), 0)
      << prompts_;
  EXPECT_EQ(r.host_file, "/pub");
  EXPECT_EQ(r.host_dir, "");
  EXPECT_EQ(r.local_file, "c:/data");
  EXPECT_EQ(r.local_dir, "");
}

TEST_F(Resolve, PromptsInOrderUntilTheFirstUnanswered) {
  CommandRecord r{};
  r.operation = Operation::ftp_site;
  r.local_file.set("*");
  EXPECT_EQ(resolve(r, {"host(h)", "user(u)", "pw(p)", "hf(x)"}), 2);
  EXPECT_EQ(prompts_, "Please enter the Site Command:\n\n");
  CommandRecord d{};
  d.operation = Operation::email_delete;
  EXPECT_EQ(resolve(d, {"host(h)", "user(u)", "pw(p)"}), 2);
  EXPECT_EQ(prompts_, "Please specify the messages to be deleted:\n(example: 1,3,5  or ALL)\n\n");
  CommandRecord s{};
  s.operation = Operation::email_send;
  // Both the TO address and the note text are missing, but the first unanswered prompt ends
  // resolution, so the text is not asked for.
  EXPECT_EQ(resolve(s, {"host(m)", "from(a)", "subject(s)"}), 2);
  EXPECT_EQ(prompts_, "Please enter TO address:\n\n");
}

}  // namespace
}  // namespace brimlet

namespace brimlet {
namespace {

// DEFINE RESUME's default: taken where no RESUME keyword says otherwise.
TEST_F(Resolve, ResumeDefaultFromTheProfile) {
  profile("[Brimlet]\nDefaultFtpUserid=u\nResume=yes\n");
  CommandRecord r{};
  EXPECT_EQ(resolve(r, {"host(h)", "pw(p)", "lf(x)", "hf(y)"}), 0) << prompts_;
  EXPECT_EQ(r.resume, kChoiceYes);
  CommandRecord given{};
  // CONTINUE sets the same field as RESUME, and the keyword's "no" beats the profile's "yes".
  EXPECT_EQ(resolve(given, {"host(h)", "pw(p)", "lf(x)", "hf(y)", "CONTINUE(no)"}), 0) << prompts_;
  EXPECT_EQ(given.resume, kChoiceNo);
}

}  // namespace
}  // namespace brimlet
