#include "front/host_url.h"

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
      {ftp, "ftp://nodots/pub", "h", "h", "ftp://nodots/pub", 21},
      {pop3, "mail.example.org/inbox", "", "mail.example.org", "/inbox", 110},
      {pop3, "mail.example.org/inbox", "given", "given", "mail.example.org/inbox", 110},
      {http, "http://www.example.org/a/b.html", "", "www.example.org",
       "http://www.example.org/a/b.html", 80},
      {http, "https://www.example.org:8443/x", "", "www.example.org",
       "https://www.example.org:8443/x", 80},
      {http, "http://intranet/path/page", "", "intranet", "http://intranet/path/page", 80},
      {http, "http://localhost:8080", "", "localhost", "http://localhost:8080", 80},
  };
  for (const auto& c : cases) {
    CommandRecord r{};
    r.port = c.kind == ftp ? 21 : c.kind == pop3 ? 110 : 80;
    r.op_pop3 = c.kind == pop3;
    r.op_http = c.kind == http;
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

}  // namespace
}  // namespace brimlet
