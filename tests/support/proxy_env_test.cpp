#include "support/proxy_env.h"

#include <gtest/gtest.h>

#include <string>

namespace brimlet {
namespace {

TEST(NoProxy, NamesSuffixesAddressesRangesAndPorts) {
  struct Case {
    std::string list;
    std::string host;
    int port;
    bool covered;
  } cases[] = {
      {"*", "any.host", 80, true},
      {"example.com", "example.com", 80, true},
      {"example.com", "www.Example.COM", 80, true},
      {".example.com", "www.example.com", 80, true},
      {"*.example.com", "example.com", 80, true},
      {"example.com", "badexample.com", 80, false},
      {"example.com", "example.com.evil", 80, false},
      {"localhost, intranet", "intranet", 80, true},
      {"a  b\tc", "c", 80, true},
      {"10.0.0.0/8", "10.20.30.40", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"192.168.1.0/24", "192.168.1.255", 80, true},
      {"192.168.1.0/33", "192.168.1.1", 80, false},  // no such prefix
      {"127.0.0.1", "127.0.0.1", 80, true},
      {"127.0.0.1", "127.0.0.2", 80, false},
      {"::1", "::1", 80, true},
      {"[::1]", "[::1]", 80, true},
      {"fd00::/8", "fd12:3456::1", 80, true},
      {"fd00::/8", "10.0.0.1", 80, false},
      {"example.com:8080", "example.com", 8080, true},
      {"example.com:8080", "example.com", 80, false},
      {"[::1]:8080", "::1", 8080, true},
      {"10.0.0.0/8:443", "10.1.1.1", 443, true},
      {"", "example.com", 80, false},
      {",,", "example.com", 80, false},
  };
  for (const auto& c : cases) EXPECT_EQ(no_proxy_covers(c.list, c.host, c.port), c.covered) << c.list << " " << c.host;
}

TEST(ProxyUrl, HostPortOrUrlWithCredentials) {
  ProxyUrl p;
  ASSERT_TRUE(parse_proxy("http://us%40r:p%3Ass@proxy.example:3128/", ProxyUrl::Kind::http, p));
  EXPECT_EQ(p.kind, ProxyUrl::Kind::http);
  EXPECT_EQ(p.host, "proxy.example");
  EXPECT_EQ(p.port, 3128);
  EXPECT_EQ(p.user, "us@r");
  EXPECT_EQ(p.password, "p:ss");
  ASSERT_TRUE(parse_proxy("socks5h://[::1]:1080", ProxyUrl::Kind::http, p));
  EXPECT_EQ(p.kind, ProxyUrl::Kind::socks5h);
  EXPECT_EQ(p.host, "::1");
  ASSERT_TRUE(parse_proxy("proxy:8080", ProxyUrl::Kind::socks5, p));
  EXPECT_EQ(p.kind, ProxyUrl::Kind::socks5);
  EXPECT_EQ(p.port, 8080);
  EXPECT_FALSE(p.has_credentials);
  for (const char* bad : {"", "ftp://proxy", "http://", "proxy:99999", "http://pro\nxy:1"})
    EXPECT_FALSE(parse_proxy(bad, ProxyUrl::Kind::http, p)) << bad;
}

}  // namespace
}  // namespace brimlet
