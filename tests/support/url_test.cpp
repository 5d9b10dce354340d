// The one reading of URLs that HTTP and FTP share.
#include "support/url.h"

#include <gtest/gtest.h>

namespace brimlet {
namespace {

// Each row is parsed into a fresh Url, and the checks narrow with the result: scheme and path hold
// even for a failed parse, while host and port count only on ok.
TEST(Url, Parts) {
  struct {
    const char* text;
    UrlParse result;
    // none stands for text without a scheme, such as "localhost:8080/x"; other is a scheme outside
    // the named ones, such as gopher, and still parses as ok.
    UrlScheme scheme;
    // Expected after decoding. The split comes first, so "u%3Ax:p%40ss" gives user "u:x" and
    // password "p@ss", and in "a@b@host" the last "@" ends the user.
    const char* user;
    const char* password;
    const char* host;
    // 0 means the text gave no port, as with the empty one in "]:/"; a written ":0" is bad_port,
    // so the two can't be confused.
    int port;
    const char* path;
  } cases[] = {
      {"http://www.example.com/a?b#c", UrlParse::ok, UrlScheme::http, "", "", "www.example.com", 0, "/a?b#c"},
      {"HTTPS://Host:8443", UrlParse::ok, UrlScheme::https, "", "", "Host", 8443, ""},
      {"http://h.example?q=a:b", UrlParse::ok, UrlScheme::http, "", "", "h.example", 0, "?q=a:b"},
      {"ftp://h/dir?/a#b", UrlParse::ok, UrlScheme::ftp, "", "", "h", 0, "/dir?/a#b"},
      {"ftps://u%3Ax:p%40ss@[::1]:990/f", UrlParse::ok, UrlScheme::ftps, "u:x", "p@ss", "::1", 990, "/f"},
      {"ftp://a@b@host/f", UrlParse::ok, UrlScheme::ftp, "a@b", "", "host", 0, "/f"},
      {"http://[::ffff:127.0.0.1]:/", UrlParse::ok, UrlScheme::http, "", "", "::ffff:127.0.0.1", 0, "/"},
      {"localhost:8080/x", UrlParse::ok, UrlScheme::none, "", "", "localhost", 8080, "/x"},
      {"//cdn.example/f", UrlParse::ok, UrlScheme::none, "", "", "cdn.example", 0, "/f"},
      {"/relative:path", UrlParse::ok, UrlScheme::none, "", "", "", 0, "/relative:path"},
      {"gopher://h/", UrlParse::ok, UrlScheme::other, "", "", "h", 0, "/"},
      {"http://h:65536/", UrlParse::bad_port, UrlScheme::http, "", "", "h", 0, "/"},
      {"http://h:0/", UrlParse::bad_port, UrlScheme::http, "", "", "h", 0, "/"},
      {"http://h:8o/", UrlParse::bad_port, UrlScheme::http, "", "", "h", 0, "/"},
      {"http://::1/", UrlParse::bad_port, UrlScheme::http, "", "", "", 0, "/"},
      {"http://[::1/", UrlParse::bad_host, UrlScheme::http, "", "", "", 0, "/"},
      {"http://[::1]8/", UrlParse::bad_host, UrlScheme::http, "", "", "", 0, "/"},
      {"http://[host]/", UrlParse::bad_host, UrlScheme::http, "", "", "", 0, "/"},
      {"http://a b/", UrlParse::bad_host, UrlScheme::http, "", "", "", 0, "/"},
      {"ftp://u:%00@h/", UrlParse::bad_text, UrlScheme::ftp, "u", "", "", 0, "/"},
  };
  for (const auto& c : cases) {
    // Puts the row's URL in any failure message, since the EXPECT lines are shared by all rows.
    SCOPED_TRACE(c.text);
    Url url;
    EXPECT_EQ(parse_url(c.text, url), c.result);
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.path_of(c.text), c.path);
    // The "u" in the bad_text row is therefore never compared.
    if (c.result == UrlParse::bad_text) continue;
    EXPECT_EQ(url.user, c.user);
    EXPECT_EQ(url.password, c.password);
    // Likewise the host "h" in the bad_port rows is not checked.
    if (c.result != UrlParse::ok) continue;
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
  }
  // The host step's old spellings: "ftp:" or "HTTP:/" and every "/" after.
  Url legacy;
  // The third argument turns the old spellings on; the host then ends at the first "/".
  EXPECT_EQ(parse_url("ftp:release-1.2/notes.txt", legacy, true), UrlParse::ok);
  EXPECT_EQ(legacy.scheme, UrlScheme::ftp);
  EXPECT_EQ(legacy.host, "release-1.2");
  EXPECT_EQ(parse_url("HTTP:/host.x/y", legacy, true), UrlParse::ok);
  EXPECT_EQ(legacy.host, "host.x");
  // Without them, "HTTP:" is a host "HTTP" with an empty port.
  EXPECT_EQ(parse_url("HTTP:/host.x/y", legacy), UrlParse::ok);
  EXPECT_EQ(legacy.host, "HTTP");
}

TEST(Url, DecodingAndMasking) {
  // Broken escapes stay as written: "%zz" has no hex digits and "%4" is cut short.
  EXPECT_EQ(percent_decoded("a%20b%2Fc%zz%4"), "a b/c%zz%4");
  EXPECT_EQ(percent_decoded("%"), "%");
  EXPECT_EQ(url_without_userinfo("ftp://u:p@h/x@y"), "ftp://h/x@y");
  EXPECT_EQ(url_without_userinfo("http://h/x"), "http://h/x");
  // Only a password is masked, so "plain@" stays, as does the colon in "file: out".
  EXPECT_EQ(masked_url_passwords("file: out ftp://anna:s3cret@h/x and http://u:v@w:1/ http://plain@h/"),
            "file: out ftp://anna:****@h/x and http://u:****@w:1/ http://plain@h/");
  // The ":" and "@" come after the first "/", so they belong to the path.
  EXPECT_EQ(masked_url_passwords("ftp://h/a:b@c"), "ftp://h/a:b@c");
  EXPECT_EQ(masked_url_passwords("://@"), "://@");
  std::string host;
  int port = 0;
  EXPECT_EQ(parse_authority("[::1]:3128", 80, host, port), UrlParse::ok);
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, 3128);
  // port still holds 3128 here, so reading 80 shows the default was written.
  EXPECT_EQ(parse_authority("proxy", 80, host, port), UrlParse::ok);
  EXPECT_EQ(port, 80);
}

}  // namespace
}  // namespace brimlet
