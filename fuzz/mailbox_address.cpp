// The address check before SMTP: whatever a FROM, TO or recipient-file
// mailbox holds, the address it yields (if any) is one RFC 5321 path that a
// server reads back as exactly that path with nothing after it: no ESMTP
// parameter, no second command, no control character, at most 254 octets.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "mailbox/address_list.h"
#include "smtp/address_check.h"

using namespace brimlet;
using namespace brimlet::fuzz;

namespace {

// How a server splits "RCPT TO:<path> params": the path ends at the first
// ">" outside a quoted local part; the rest are the parameters.
std::string_view server_parameters(std::string_view line, std::string& path) {
  const std::size_t start = line.find('<') + 1;
  std::size_t i = start;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '>') {
      break;
    }
  }
  if (i >= line.size()) return "unterminated";
  path = std::string(line.substr(start, i - start));
  return line.substr(i + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string mailbox = in.ConsumeRemainingBytesAsString();
  const std::string address = checked_address(mailbox);
  if (address.empty()) return 0;

  FUZZ_CHECK(valid_mailbox_address(address), "the address is one the check takes");
  FUZZ_CHECK(address.size() <= kMaxAddress, "at most 254 octets");
  FUZZ_CHECK(checked_address(address) == address, "the bare address is its own address");
  FUZZ_CHECK(address.find('@') != std::string::npos, "a domain follows an @");
  for (char ch : address) {
    auto c = static_cast<unsigned char>(ch);
    FUZZ_CHECK(c >= 32 && c != 127, "no control character");
  }
  // Outside quotes: no blank, no angle bracket.
  bool quoted = false;
  for (std::size_t i = 0; i < address.size(); ++i) {
    char c = address[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') {
      FUZZ_CHECK(i == 0, "a quote opens only the local part");
      quoted = true;
      continue;
    }
    FUZZ_CHECK(c != ' ' && c != '\t' && c != '<' && c != '>' && c != '(' && c != ')' && c != ',',
               "nothing outside quotes that ends or extends the path");
  }
  FUZZ_CHECK(!quoted, "every quote is closed");

  // On the wire: one path, no parameters.
  const std::string line = "RCPT TO:<" + address + ">";
  std::string path;
  FUZZ_CHECK(server_parameters(line, path).empty(), "no ESMTP parameter follows the path");
  FUZZ_CHECK(path == address, "the server reads the path as the address");
  return 0;
}
