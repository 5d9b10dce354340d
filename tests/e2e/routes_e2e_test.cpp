// Which way a connection goes: the proxies of the environment and the
// keywords, SOCKS, and host names in other scripts, through the real
// program against scripted peers (and a real SOCKS server).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/peer.h"
#include "harness/test_ca.h"
#include "http/http_script.h"
#include "program_test.h"

namespace brimlet {
namespace {

using test::Peer;
using test::RunResult;

using Routes = test::ProgramTest;

// The environment's proxy for the URL's scheme, unless a keyword names
// another, PROXYHOST(none) turns them off or no_proxy lists the host; its
// credentials go to the proxy only and are never shown.
TEST_F(Routes, ProxyVariables) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> args;
    bool proxied;
    bool keyword_proxy = false;
  } cases[] = {
      {"http_proxy", {"http_proxy=http://u:p%40ss@{proxy}"}, {}, true},
      {"HTTP_PROXY", {"HTTP_PROXY=http://u:p%40ss@{proxy}/"}, {}, true},
      {"HTTP_PROXY under CGI", {"HTTP_PROXY=http://u:p%40ss@{proxy}", "REQUEST_METHOD=GET"}, {}, false},
      {"ALL_PROXY", {"ALL_PROXY=http://u:p%40ss@{proxy}"}, {}, true},
      {"https_proxy is for https", {"https_proxy=http://{proxy}"}, {}, false},
      {"no_proxy names the host", {"http_proxy=http://{proxy}", "no_proxy=example.org,127.0.0.1"}, {}, false},
      {"no_proxy range", {"http_proxy=http://{proxy}", "NO_PROXY=127.0.0.0/8"}, {}, false},
      {"no_proxy other port", {"http_proxy=http://u:p%40ss@{proxy}", "no_proxy=127.0.0.1:1"}, {}, true},
      {"no_proxy *", {"http_proxy=http://{proxy}", "no_proxy=*"}, {}, false},
      {"PROXYHOST(none)", {"http_proxy=http://{proxy}"}, {"PROXYHOST(none)"}, false},
      {"keyword wins", {"http_proxy=http://127.0.0.1:1"}, {"PROXYHOST(http://u:p%40ss@{proxy})"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer origin(c.proxied ? "N: 300\n" : test::http_exchange(test::http_reply("200 OK", "direct"), "GET /a HTTP/1.0"));
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/a";
    Peer proxy(c.proxied ? test::http_exchange(test::http_reply("200 OK", "proxied"), "GET " + url + " HTTP/1.0")
                         : "N: 300\n");
    auto with_proxy = [&](std::string text) {
      const std::size_t at = text.find("{proxy}");
      if (at != std::string::npos) text.replace(at, 7, proxy.address());
      return text;
    };
    std::vector<std::string> variables, args = {"http", "get", "HOSTFILE(" + url + ")", "LOCALFILE(f)"};
    for (const auto& e : c.env) variables.push_back(with_proxy(e));
    for (const auto& a : c.args) args.push_back(with_proxy(a));
    RunResult r = run(args, variables);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_clean(origin);
    expect_clean(proxy);
    EXPECT_EQ(dir.read("f"), c.proxied ? "proxied" : "direct");
    if (c.proxied) {
      ASSERT_EQ(proxy.requests().size(), 1u);
      const std::string request = proxy.requests()[0];
      if (c.env[0].find("u:p") != std::string::npos || c.keyword_proxy) {
        EXPECT_NE(request.find("\r\nProxy-Authorization: Basic dTpwQHNz\r\n"), std::string::npos) << request;
      }
      EXPECT_EQ(request.find("\r\nAuthorization:"), std::string::npos) << request;
    }
    for (const std::string& shown : {r.out, r.err}) EXPECT_EQ(shown.find("p%40ss"), std::string::npos) << shown;
  }
}

// A control file's requests through the environment's proxy keep their
// connection to it, each in the form a proxy takes, with its credentials.
TEST_F(Routes, ProxyVariableKeepsItsConnection) {
  auto reply = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string origin = "http://127.0.0.1:9";  // never reached directly
  Peer proxy("Q: GET " + origin + "/1 HTTP/1.1\n" + test::send_step(reply("one")) + "Q: GET " + origin +
             "/2 HTTP/1.1\n" + test::send_step(reply("two")) + "H: 2000\n");
  dir.write("urls.ctl", "file: 1.txt " + origin + "/1\nfile: 2.txt " + origin + "/2\n");
  RunResult r = run({"http", "get", "CONTROLFILE(urls.ctl)"}, {"http_proxy=http://u:p%40ss@" + proxy.address()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_clean(proxy);
  EXPECT_EQ(dir.read("1.txt"), "one");
  EXPECT_EQ(dir.read("2.txt"), "two");
  EXPECT_EQ(proxy.connections(), 1);
  for (const std::string& request : proxy.requests())
    EXPECT_NE(request.find("\r\nProxy-Authorization: Basic dTpwQHNz\r\n"), std::string::npos) << request;
}

// https_proxy: a tunnel with the proxy's credentials, TLS to the origin
// inside it.
TEST_F(Routes, HttpsProxyVariableTunnels) {
  const test::TestCa& ca = test::TestCa::get();
  Peer proxy("Q: CONNECT localhost:443 HTTP/1.0\nB: HTTP/1.0 200 Connection established\\r\\n\\r\\n\nT: accept\n" +
             test::http_exchange(test::http_reply("200 OK", "tunnelled"), "GET /s HTTP/1.0"));
  RunResult r = run({"http", "get", "HOSTFILE(https://localhost/s)", "LOCALFILE(f)", "CACERT(" + ca.ca_file() + ")"},
                    {"https_proxy=http://u:p%40ss@" + proxy.address()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_clean(proxy);
  EXPECT_EQ(dir.read("f"), "tunnelled");
  ASSERT_EQ(proxy.requests().size(), 2u);
  EXPECT_NE(proxy.requests()[0].find("\r\nProxy-Authorization: Basic dTpwQHNz\r\n"), std::string::npos);
  EXPECT_EQ(proxy.requests()[1].find("Proxy-Authorization"), std::string::npos) << proxy.requests()[1];
}

// A host name in another script goes out in its ASCII form (the request
// target and Host line a proxy sees); one that has none is an unknown host.
TEST_F(Routes, InternationalHostNames) {
  Peer proxy(test::http_exchange(test::http_reply("200 OK", "idn"), "GET http://xn--bcher-kva.example/a HTTP/1.0"));
  RunResult r = run({"http", "get", "HOSTFILE(http://b\xc3\xbc" "cher.example/a)", "LOCALFILE(f)",
                     "PROXYHOST(" + proxy.address() + ")"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_clean(proxy);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_NE(proxy.requests()[0].find("\r\nHost: xn--bcher-kva.example\r\n"), std::string::npos) << proxy.requests()[0];

  // Over TLS: the tunnel, SNI and the certificate's name are the ASCII form.
  const test::TestCa& ca = test::TestCa::get();
  Peer tunnel("Q: CONNECT xn--bcher-kva.example:443 HTTP/1.0\nB: HTTP/1.0 200 ok\\r\\n\\r\\n\nT: accept international\n" +
              test::http_exchange(test::http_reply("200 OK", "idn over tls"), "GET /s HTTP/1.0"));
  r = run({"http", "get", "HOSTFILE(https://b\xc3\xbc" "cher.example/s)", "LOCALFILE(s)", "CACERT(" + ca.ca_file() + ")"},
          {"https_proxy=http://" + tunnel.address()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_clean(tunnel);
  ASSERT_EQ(tunnel.requests().size(), 2u);
  EXPECT_NE(tunnel.requests()[1].find("\r\nHost: xn--bcher-kva.example\r\n"), std::string::npos);

  // An FTP proxy learns the host from the user name: in ASCII form too.
  Peer ftp_proxy("S: 220 proxy\nC: user anon@xn--bcher-kva.example\nS: 331 pw\nC: pass pw\nS: 230 in\n"
                 "C: dele x\nS: 250 ok\n");
  r = run({"ftp", "delete", "HOST(b\xc3\xbc" "cher.example)", "USERID(anon)", "PASSWORD(pw)", "HOSTFILE(x)",
           "PROXYHOST(" + ftp_proxy.address() + ")"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_clean(ftp_proxy);

  r = run({"http", "get", "HOSTFILE(http://\xe2\x98\x83.example/a)", "LOCALFILE(g)"});
  EXPECT_EQ(r.exit_code, 50) << r.out;
  EXPECT_NE(r.out.find("Could not resolve host"), std::string::npos) << r.out;
  r = run({"ftp", "dir", "HOST(\xe2\x98\x83.example)", "USERID(u)", "PASSWORD(p)", "HOSTFILE(.)", "LOCALFILE(l)"});
  EXPECT_EQ(r.exit_code, 50) << r.out;
}

}  // namespace
}  // namespace brimlet
