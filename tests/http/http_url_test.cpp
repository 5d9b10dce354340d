// The URL pieces, the request text and the progress arithmetic.
#include <gtest/gtest.h>

#include "core/base64.h"
#include "http/http_retrieve.h"
#include "http/http_url.h"

namespace brimlet {
namespace {

// A port written in a URL is a number from 1 to 65535 or the URL is not
// requested; an empty one is the default.
TEST(HttpUrl, PortsAreChecked) {
  // The accepted list holds colons that are not a port's: inside the brackets of an IPv6 host, in
  // a path, in a query, and in a URL that begins with its path and has no host at all.
  for (const char* good : {"http://h.example/", "http://h.example:8080/x", "h.example:1", "h.example:65535/x",
                           "http://h.example:/x", "http://[::1]:8080/", "http://h.example/a:b",
                           "http://h.example?q=a:b", "/relative:path"})
    EXPECT_TRUE(url_is_valid(good)) << good;
  // Out-of-range numbers that a 16-bit port would wrap: 108537 becomes 43001 and 65536 becomes 0,
  // so the range has to be checked before narrowing. "80abc" fails a parser that stops at the
  // first non-digit and keeps the 80.
  for (const char* bad : {"http://h.example:108537/", "http://h.example:0/", "h.example:65536",
                          "http://h.example:-1/", "http://h.example:80abc/", "https://h.example:x"})
    EXPECT_FALSE(url_is_valid(bad)) << bad;
  std::string host;
  // Starts at 0 so that the 80 expected below can only come from the default passed in, not from a
  // port left untouched.
  int port = 0;
  split_host_port("h.example:", 80, host, port);
  EXPECT_EQ(host, "h.example");
  EXPECT_EQ(port, 80);
}

// The host keeps its letter case in host_and_port_text and is lowered only for the Host header. A
// port that was written stays in both, and a URL without a path asks for "/".
TEST(HttpUrl, Pieces) {
  struct Case {
    const char* url;
    const char* path;
    const char* host_and_port;
    const char* host_value;
  } cases[] = {
      {"http://www.Example.com", "/", "www.Example.com", "www.example.com"},
      {"HTTP://www.example.com/a/b.html", "/a/b.html", "www.example.com", "www.example.com"},
      {"http://www.example.com:808/x", "/x", "www.example.com:808", "www.example.com:808"},
      {"https://Secure.example/x?q=1", "/x?q=1", "Secure.example", "secure.example"},
      // No scheme but a port: the colon is the port's.
      {"www.example.com:8080/path", "/path", "www.example.com:8080", "www.example.com:8080"},
      {"intranet/docs/a:b", "/docs/a:b", "intranet", "intranet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(request_path(c.url), c.path);
    EXPECT_EQ(host_and_port_text(c.url), c.host_and_port);
    std::string host;
    host_header_value(c.url, host);
    EXPECT_EQ(host, c.host_value);
  }
}

TEST(HttpUrl, Base64Padding) {
  // The last input is built with an explicit length because its zero byte would end a plain C
  // string. Its bytes above 0x7f also show that they are taken as unsigned: ff 00 80 splits into
  // 63, 48, 2, 0, which is "/wCA".
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},       {"a", "YQ=="},     {"ab", "YWI="},
               {"abc", "YWJj"}, {"usr:pass", "dXNyOnBhc3M="},  // 3 + 1 + 4 characters: one "="
               {std::string("\xff\x00\x80", 3), "/wCA"}};
  for (Case& c : cases) EXPECT_EQ(base64_encode(c.in), c.out);
}

// A relative location replaces what follows the last slash of the base path, after the base's
// query is dropped; "../" then removes one more directory, so /a/b/c with ../d gives /a/d. A
// location that is only a query keeps the whole path, and one starting with "//" keeps only the
// scheme. An empty result means the location cannot be followed, as with ftp.
TEST(HttpUrl, RedirectLocations) {
  struct Case {
    const char* base;
    const char* location;
    const char* resolved;
  } cases[] = {
      {"http://h:81/a/b.html", "http://other/x", "http://other/x"},
      {"http://h:81/a/b.html", "HTTPS://other/x", "HTTPS://other/x"},
      {"http://h:81/a/b.html", "/c/d", "http://h:81/c/d"},
      {"http://h:81/a/b.html?q", "e.html", "http://h:81/a/e.html"},
      {"http://h:81/a/b/c", "../d?x=1", "http://h:81/a/d?x=1"},
      {"http://h:81/a/b", "?page=2", "http://h:81/a/b?page=2"},
      {"https://h/a", "//cdn.example/f", "https://cdn.example/f"},
      {"h.example:8080/a/b", "/z", "h.example:8080/z"},
      {"http://h", "x", "http://h/x"},
      {"http://h/a", "ftp://h/file", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_location(c.base, c.location), c.resolved) << c.location;
}

TEST(HttpUrl, OriginsAndValidity) {
  // Hosts compare without regard to case, and a URL with neither scheme nor port counts as http on
  // port 80.
  EXPECT_TRUE(same_origin(origin_of("http://Host/a"), origin_of("HOST:80/b")));
  EXPECT_FALSE(same_origin(origin_of("http://host/a"), origin_of("http://host:8080/a")));
  EXPECT_FALSE(same_origin(origin_of("http://host/a"), origin_of("https://host/a")));
  EXPECT_FALSE(same_origin(origin_of("http://host/a"), origin_of("http://evil/a")));

  // A blank is valid because it is escaped when the request is built. Control characters are
  // refused: a CR LF in the path would end the request line and start a header of its own.
  EXPECT_TRUE(url_is_valid("http://h/a b"));
  for (const char* bad : {"http://h/a\r\nX-Evil: 1", "http://h/\n", "http://h/\t", "http://h/\x7f"})
    EXPECT_FALSE(url_is_valid(bad)) << bad;
  EXPECT_EQ(blanks_escaped("/a b  c"), "/a%20b%20%20c");
}

// The tests compare the request text byte for byte, so the order of these lines and the repeated
// text/plain are part of what is expected.
const char* const kAccepts =
    "Accept: */*; q=0.300\r\nAccept: application/octet-stream; q=0.100\r\nAccept: text/plain\r\n"
    "Accept: text/html\r\nAccept: text/map\r\nAccept: application/rsu\r\nAccept: application/inf\r\n"
    "Accept: text/plain\r\nAccept: audio/x-wav\r\nAccept: audio/x-aiff\r\nAccept: audio/basic\r\n"
    "Accept: video/avs-video\r\nAccept: video/x-msvideo\r\nAccept: video/quicktime\r\n"
    "Accept: video/mpeg\r\nAccept: image/x-bitmap\r\nAccept: image/bmp\r\nAccept: image/tiff\r\n"
    "Accept: image/jpeg\r\nAccept: image/gif\r\nAccept: image/map\r\nAccept: application/editor\r\n";

TEST(HttpRequest, ExactText) {
  CommandRecord r{};
  // Authorisation is allowed by the last argument, but the record holds no userid yet, so no
  // Authorization line appears.
  EXPECT_EQ(http_request(r, "http://Www.Example.com:808", false, true),
            std::string("GET / HTTP/1.0\r\nHost: www.example.com:808\r\n") + kAccepts +
                "User-Agent: Brimlet Version 1.0c\r\n\r\n");

  r.userid.set("usr");
  r.password.set("pass");
  // The operation alone turns GET into HEAD; the rest of the request is built the same way.
  r.operation = Operation::http_headers;
  EXPECT_EQ(http_request(r, "http://h/a b", false, true),
            std::string("HEAD /a%20b HTTP/1.0\r\nHost: h\r\n") + kAccepts +
                "Authorization: Basic dXNyOnBhc3M=\r\nUser-Agent: Brimlet Version 1.0c\r\n\r\n");
  // Not authorised: no Authorization line at all.
  EXPECT_EQ(http_request(r, "http://h/", false, false).find("Authorization"), std::string::npos);
}

TEST(HttpRequest, ProxyTargets) {
  CommandRecord r{};
  struct Case {
    const char* url;
    const char* line;
  } cases[] = {
      {"www.example.com/x", "GET http://www.example.com/x HTTP/1.0\r\n"},
      {"http://www.example.com/x", "GET http://www.example.com/x HTTP/1.0\r\n"},
      {"HTTPS://www.example.com/y", "GET HTTPS://www.example.com/y HTTP/1.0\r\n"},
      // A host whose name begins like the scheme is still given one.
      {"httpbin.example/get", "GET http://httpbin.example/get HTTP/1.0\r\n"},
  };
  // Searching backwards from position 0 can match only at the start, so this checks the request
  // line and ignores the headers after it.
  for (const Case& c : cases) EXPECT_EQ(http_request(r, c.url, true, false).rfind(c.line, 0), 0u) << c.url;
}

// Percentages round to the nearest whole number: 4094 of 10000 is 40.94 and shows as 41, while
// 6141 shows as 61.
TEST(HttpProgress, Steps) {
  // Content-Length 10000 in 2047-byte pieces.
  const char* expected[] = {"[20% Completed]", "[41% Completed]", "[61% Completed]",
                            "[82% Completed]", ""};
  // Five full pieces would be 10235 bytes, so the last count is capped at the length.
  for (int step = 1; step <= 5; ++step)
    EXPECT_EQ(http_step_progress(step, std::min(2047 * step, 10000), 10000), expected[step - 1]);
  // Without a length: whole kilobytes; after step 4 only every third step.
  EXPECT_EQ(http_step_progress(1, 2047, -1), "[1k Completed]");
  EXPECT_EQ(http_step_progress(5, 10240, -1), "");
  // Kilobytes round down, unlike the percentages: 12287 / 1024 is just under 12 and shows as 11k.
  EXPECT_EQ(http_step_progress(6, 12287, -1), "[11k Completed]");
  EXPECT_EQ(http_step_progress(7, 14000, -1), "");
  // 5 * 2^31 bytes do not fit in 32 bits, so the byte count must stay 64-bit all the way to the
  // text.
  EXPECT_EQ(http_step_progress(9, 5LL << 31, -1), "[10485760k Completed]");
}

}  // namespace
}  // namespace brimlet
