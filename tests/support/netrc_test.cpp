#include "support/netrc.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "harness/harness.h"

namespace brimlet {
namespace {

// What a lookup gives: "login:password", "" when nothing fits.
std::string found(const Netrc& netrc, const std::string& host, int port = 21, const std::string& login = "") {
  const NetrcEntry* e = netrc_match(netrc, host, port, login);
  return e && e->has_password ? e->login + ":" + e->password : "";
}

TEST(Netrc, EntriesDefaultMacrosAndQuoting) {
  const Netrc netrc = parse_netrc(
      "# my logins\n"
      "machine ftp.example.org login anna password \"pa ss\\\"wd\"\n"
      "machine Mail.Example.Org\n  login bob\n  password b0b\n  port 995\n"
      "macdef init\ncd /pub\nmachine evil login mallory password x\n\n"
      "machine two.example login first password one\n"
      "machine two.example login second password two\n"
      "machine noport port nonsense login p password q\n"
      "default login anonymous password guest@\n");
  struct Case {
    std::string host;
    int port;
    std::string login;
    std::string expect;
  } cases[] = {
      {"ftp.example.org", 21, "", "anna:pa ss\"wd"},
      {"FTP.EXAMPLE.ORG", 2121, "", "anna:pa ss\"wd"},  // no port given: any port
      {"mail.example.org", 995, "", "bob:b0b"},
      {"mail.example.org", 110, "", "anonymous:guest@"},  // another port: the default
      {"two.example", 21, "", "first:one"},
      {"two.example", 21, "second", "second:two"},
      {"two.example", 21, "third", ""},  // the default is anonymous's
      {"evil", 21, "", "anonymous:guest@"},   // inside the macro: no entry
      {"noport", 21, "", "anonymous:guest@"},  // a port that is no port fits nothing
      {"other.host", 21, "", "anonymous:guest@"},
  };
  for (const auto& c : cases) EXPECT_EQ(found(netrc, c.host, c.port, c.login), c.expect) << c.host;
  EXPECT_TRUE(netrc.holds_password());
}

TEST(Netrc, WithoutADefaultNothingFitsAnotherHost) {
  const Netrc netrc = parse_netrc("machine a login u password p machine b login v");
  EXPECT_EQ(found(netrc, "a"), "u:p");
  EXPECT_EQ(found(netrc, "c"), "");
  EXPECT_FALSE(netrc_match(netrc, "b", 21, "")->has_password);
  // Truncated files and stray words are read as far as they go.
  for (const char* text : {"machine", "machine a login", "login x password y", "\"unclosed", "macdef", "#"})
    EXPECT_EQ(found(parse_netrc(text), "a"), "") << text;
  EXPECT_FALSE(parse_netrc("machine a login u").holds_password());
}

TEST(Netrc, FileFromTheVariablesAndItsPermissions) {
  test::ScratchDir dir;
  const std::string path = dir.file("netrc");
  dir.write("netrc", "machine h login u password p\n");
  ::chmod(path.c_str(), 0600);
  ::setenv("NETRC", path.c_str(), 1);
  NetrcLoad load = load_netrc();
  EXPECT_EQ(load.status, NetrcStatus::ok);
  EXPECT_EQ(found(load.netrc, "h"), "u:p");

  ::chmod(path.c_str(), 0644);
  load = load_netrc();
  EXPECT_EQ(load.status, NetrcStatus::refused);
  EXPECT_NE(load.message.find("chmod 600"), std::string::npos);
  EXPECT_TRUE(load.netrc.entries.empty());

  // Logins without passwords may be read by anyone.
  dir.write("netrc", "machine h login u\n");
  EXPECT_EQ(load_netrc().status, NetrcStatus::ok);

  // Larger than a .netrc can be: refused, not read.
  dir.write("netrc", std::string(kNetrcLimit + 1, ' '));
  ::chmod(path.c_str(), 0600);
  load = load_netrc();
  EXPECT_EQ(load.status, NetrcStatus::refused);
  EXPECT_NE(load.message.find("larger than 1 MiB"), std::string::npos);

  ::setenv("NETRC", dir.file("missing").c_str(), 1);
  EXPECT_EQ(load_netrc().status, NetrcStatus::none);

  // Without NETRC: the home directory's .netrc.
  ::unsetenv("NETRC");
  const char* home = ::getenv("HOME");
  const std::string saved = home ? home : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  dir.write(".netrc", "default login d password e\n");
  ::chmod(dir.file(".netrc").c_str(), 0600);
  load = load_netrc();
  EXPECT_EQ(load.status, NetrcStatus::ok);
  EXPECT_EQ(found(load.netrc, "any"), "d:e");
  ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace brimlet
