#include "core/host_url.h"

#include <gtest/gtest.h>

namespace brimlet {
namespace {

TEST(HostUrl, SplitsUrlsAndDottedPaths) {
  enum Kind { ftp, pop3, http };
  struct {
    Kind kind;
    const char* host_file;
    const char* host_before;  // given as HOST
    const char* host;
    const char* file;
    int port;  // 0: refused as an invalid URL, nothing changed
  } cases[] = {
      {ftp, "ftp://ftp.example.org/pub/file.txt", "given", "ftp.example.org", "/pub/file.txt", 21},
      {ftp, "FTP://ftp.example.org:2121/pub/f", "", "ftp.example.org", "/pub/f", 2121},
      {ftp, "ftp://ftp.example.org:99999/pub/f", "", "", "ftp://ftp.example.org:99999/pub/f", 0},
      {ftp, "ftp://ftp.example.org:108546/pub/f", "", "", "ftp://ftp.example.org:108546/pub/f", 0},
      {ftp, "ftp://ftp.example.org:0/pub/f", "", "", "ftp://ftp.example.org:0/pub/f", 0},
      {ftp, "ftp://ftp.example.org:x/pub/f", "", "", "ftp://ftp.example.org:x/pub/f", 0},
      {ftp, "ftp://ftp.example.org:/pub/f", "", "ftp.example.org", "/pub/f", 21},
      // A HOST given stays: a dotted first directory is no host name...
      {ftp, "release-1.2/notes.txt", "h", "h", "release-1.2/notes.txt", 21},
      {ftp, "ftp:release-1.2/notes.txt", "h", "h", "ftp:release-1.2/notes.txt", 21},
      // ... unless the user gave none, and a URL with a scheme always names one.
      {ftp, "release-1.2/notes.txt", "", "release-1.2", "/notes.txt", 21},
      {ftp, "ftp://ftp.example.org/pub/f", "h", "ftp.example.org", "/pub/f", 21},
      {ftp, "host.example:2121/pub/f", "", "host.example", "/pub/f", 21},
      {ftp, "host.example:70000/pub/f", "", "", "host.example:70000/pub/f", 0},
      {ftp, "notes.txt", "h", "h", "notes.txt", 21},
      {ftp, "/pub/notes.txt", "h", "h", "/pub/notes.txt", 21},
      // Any host a URL names: without dots, an address, "[v6]".
      {ftp, "ftp://nodots/pub", "h", "nodots", "/pub", 21},
      {ftp, "ftp://localhost:2121/hello.txt", "", "localhost", "/hello.txt", 2121},
      {ftp, "ftp://[::1]:2121/pub/f", "", "::1", "/pub/f", 2121},
      {ftp, "ftps://[::1]/pub/f", "h", "::1", "/pub/f", 21},
      {ftp, "ftp://[::1/pub", "", "", "ftp://[::1/pub", 0},
      {ftp, "ftp://[::1]x/pub", "", "", "ftp://[::1]x/pub", 0},
      {ftp, "ftp:///pub/f", "", "", "ftp:///pub/f", 0},
      {ftp, "ftp://host", "", "host", "/", 21},
      // The path of a URL is percent-decoded; a "%" of no escape stays.
      {ftp, "ftp://host/my%20file%2etxt", "", "host", "/my file.txt", 21},
      {ftp, "ftp://host/100%zz?#", "", "host", "/100%zz?#", 21},
      {ftp, "ftp://host/a%0D%0ADELE%20x", "", "", "ftp://host/a%0D%0ADELE%20x", 0},
      {ftp, "host.example/my%20file", "", "host.example", "/my%20file", 21},
      {pop3, "mail.example.org/inbox", "", "mail.example.org", "/inbox", 110},
      {pop3, "mail.example.org/inbox", "given", "given", "mail.example.org/inbox", 110},
      {http, "http://www.example.org/a/b.html", "", "www.example.org",
       "http://www.example.org/a/b.html", 80},
      {http, "https://www.example.org:8443/x", "", "www.example.org",
       "https://www.example.org:8443/x", 80},
      {http, "http://intranet/path/page", "", "intranet", "http://intranet/path/page", 80},
      {http, "http://localhost:8080", "", "localhost", "http://localhost:8080", 80},
      {http, "http://[::1]:8080/hello.txt", "", "::1", "http://[::1]:8080/hello.txt", 80},
      {http, "httpbin.example/get", "", "httpbin.example", "httpbin.example/get", 80},
  };
  for (const auto& c : cases) {
    CommandRecord r{};
    r.port = c.kind == ftp ? 21 : c.kind == pop3 ? 110 : 80;
    r.operation = c.kind == pop3 ? Operation::mail_waiting : c.kind == http ? Operation::http_retrieve : Operation::none;
    const int default_port = r.port;
    r.host.set(c.host_before);
    r.host_file.set(c.host_file);
    const bool host_given = c.host_before[0] != '\0';
    EXPECT_EQ(split_host_url(r, host_given), c.port == 0 ? kInvalidUrl : 0) << c.host_file;
    EXPECT_EQ(r.host, c.host) << c.host_file;
    EXPECT_EQ(r.host_file, c.file) << c.host_file;
    EXPECT_EQ(r.port, c.port == 0 ? default_port : c.port) << c.host_file;
  }
  CommandRecord empty{};
  empty.host.set("keep");
  split_host_url(empty);
  EXPECT_EQ(empty.host, "keep");
}

// "user[:password]@" is decoded into USERID and PASSWORD unless they were
// given, and leaves the URL; ftps:// is implicit TLS unless TLS(yes).
TEST(HostUrl, CredentialsAndImplicitTls) {
  struct {
    const char* host_file;
    const char* userid_before;
    const char* password_before;
    std::int32_t tls_before;
    int code;
    const char* userid;
    const char* password;
    std::int32_t tls;
    int port;
  } cases[] = {
      {"ftp://anna:s%40cret%3A1@localhost/f", "", "", kTlsUnset, 0, "anna", "s@cret:1", kTlsUnset, 21},
      {"ftp://anna@localhost/f", "", "", kTlsUnset, 0, "anna", "", kTlsUnset, 21},
      {"ftp://a%20b:@localhost/f", "", "", kTlsUnset, 0, "a b", "", kTlsUnset, 21},
      // Keywords win; the same user id still takes its password.
      {"ftp://anna:pw@localhost/f", "bert", "", kTlsUnset, 0, "bert", "", kTlsUnset, 21},
      {"ftp://anna:pw@localhost/f", "anna", "", kTlsUnset, 0, "anna", "pw", kTlsUnset, 21},
      {"ftp://anna:pw@localhost/f", "", "given", kTlsUnset, 0, "anna", "given", kTlsUnset, 21},
      {"ftp://anna:p%0Aw@localhost/f", "", "", kTlsUnset, kInvalidUrl, "", "", kTlsUnset, 21},
      {"ftp://01234567890123456789012345678901234567890@h/f", "", "", kTlsUnset, 5, "", "", kTlsUnset, 21},
      {"ftps://localhost/f", "", "", kTlsUnset, 0, "", "", kTlsImplicit, 21},
      {"ftps://localhost:2990/f", "", "", kTlsUnset, 0, "", "", kTlsImplicit, 2990},
      {"ftps://localhost/f", "", "", kTlsYes, 0, "", "", kTlsYes, 21},
      {"ftps://localhost/f", "", "", kTlsNo, 5, "", "", kTlsNo, 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host_file);
    CommandRecord r{};
    r.port = 21;
    r.host_file.set(c.host_file);
    r.userid.set(c.userid_before);
    r.password.set(c.password_before);
    r.tls_mode = c.tls_before;
    Refusal refusal;
    EXPECT_EQ(split_host_url(r, false, refusal), c.code);
    EXPECT_EQ(!refusal.message.empty(), c.code == 5) << refusal.message;
    EXPECT_EQ(r.userid, c.userid);
    EXPECT_EQ(r.password, c.password);
    EXPECT_EQ(r.tls_mode, c.tls);
    EXPECT_EQ(r.port, c.port);
    if (c.code == 0) {
      EXPECT_EQ(r.host, "localhost");
    }
  }

  // HTTP keeps its URL, without the userinfo, whoever's it was.
  CommandRecord h{};
  h.operation = Operation::http_retrieve;
  h.host_file.set("http://usr:p%3Ass@[::1]:8080/x");
  Refusal refusal;
  EXPECT_EQ(take_url_credentials(h, refusal), 0);
  EXPECT_EQ(h.userid, "usr");
  EXPECT_EQ(h.password, "p:ss");
  EXPECT_EQ(h.host_file, "http://[::1]:8080/x");
  h.host_file.set("http://other:pw@host/y");
  EXPECT_EQ(take_url_credentials(h, refusal), 0);
  EXPECT_EQ(h.userid, "usr");
  EXPECT_EQ(h.password, "p:ss");
  EXPECT_EQ(h.host_file, "http://host/y");
}

}  // namespace
}  // namespace brimlet
