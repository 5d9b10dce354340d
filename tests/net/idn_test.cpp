#include "net/idn.h"

#include <gtest/gtest.h>

#include <string>

namespace brimlet {
namespace {

TEST(Idn, NamesInOtherScriptsTakeTheirAsciiForm) {
  struct Case {
    std::string host;
    bool valid;
    std::string ascii;
  } cases[] = {
      {"b\xc3\xbc" "cher.example", true, "xn--bcher-kva.example"},
      {"B\xc3\x9c" "CHER.Example", true, "xn--bcher-kva.example"},   // mapped to lower case
      {"fa\xc3\x9f.de", true, "xn--fa-hia.de"},                        // non-transitional: ß stays
      {"\xe4\xbe\x8b\xe3\x81\x88.\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88", true, "xn--r8jz45g.xn--zckzah"},
      {"Plain.Example.COM", true, "Plain.Example.COM"},  // ASCII is left exactly as written
      {"under_score.example", true, "under_score.example"},
      {"127.0.0.1", true, "127.0.0.1"},
      {"\xe2\x98\x83.example", false, ""},   // a symbol no host name may hold
      {"b\xff" "cher.example", false, ""},   // no UTF-8
      {std::string("b\xc3\xbc\0x", 5), false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(ascii_host_name(c.host, out), c.valid) << c.host;
    if (c.valid) {
      EXPECT_EQ(out, c.ascii) << c.host;
    }
  }
}

}  // namespace
}  // namespace brimlet
