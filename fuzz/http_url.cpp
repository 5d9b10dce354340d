// The URL pieces of the HTTP client: the Host value, a redirect's
// location resolved against the URL just requested, Base64, and the
// request built from them, which must keep its lines whatever the URL and
// the credentials hold.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base64.h"
#include "fuzz_support.h"
#include "http/http_url.h"
#include "support/text_utils.h"

using namespace brimlet;
using namespace brimlet::fuzz;

namespace {

std::string base64_decode(std::string_view text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    std::size_t v = alphabet.find(c);
    FUZZ_CHECK(v != std::string::npos, "Base64 uses its alphabet");
    bits = bits << 6 | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>(bits >> count & 0xff);
    }
  }
  return out;
}

std::vector<std::string> crlf_lines(const std::string& request) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < request.size()) {
    std::size_t end = request.find("\r\n", pos);
    FUZZ_CHECK(end != std::string::npos, "every request line ends with CR LF");
    lines.push_back(request.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string url = in.ConsumeRandomLengthString(600);
  std::string location = in.ConsumeRandomLengthString(600);
  std::string user = in.ConsumeRandomLengthString(60);
  std::string pass = in.ConsumeRandomLengthString(60);
  const bool via_proxy = in.ConsumeBool();
  const bool headers = in.ConsumeBool();

  // Host value: the host-and-port text, lower case, no path.
  std::string host;
  host_header_value(url, host);
  FUZZ_CHECK(host.find('/') == std::string::npos, "the Host value holds no path");
  FUZZ_CHECK(host == lower_ascii(host), "the Host value is lower case");
  FUZZ_CHECK(lower_ascii(url).find(host) != std::string::npos, "the Host value comes from the URL");

  // Base64 round trip, with its padding.
  std::string pair = user + ":" + pass;
  std::string encoded = pair;
  base64_encode(encoded);
  FUZZ_CHECK(encoded.size() == (pair.size() + 2) / 3 * 4, "Base64 length");
  FUZZ_CHECK(base64_decode(encoded) == pair, "Base64 decodes to its input");

  // A valid location resolves to an http(s) URL without control
  // characters, or to nothing (a port it names was judged in the location).
  if (url_is_valid(url) && url_is_valid(location)) {
    std::string next = resolve_location(url, location);
    FUZZ_CHECK(std::none_of(next.begin(), next.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; }),
               "a resolved location holds no control character");
  }

  // The request: exactly its designed lines, whatever the URL holds, once
  // the URL is valid (the driver refuses any other).
  if (!url_is_valid(url)) return 0;
  CommandRecord r = zero_record();
  r.userid.set(user);
  r.password.set(pass);
  r.operation = headers ? Operation::http_headers : Operation::http_retrieve;
  const std::string request = http_request(r, url, via_proxy, true);
  FUZZ_CHECK(request.size() >= 4 && request.substr(request.size() - 4) == "\r\n\r\n",
             "the request ends with an empty line");
  std::vector<std::string> lines = crlf_lines(request);
  for (const std::string& line : lines)
    for (char c : line)
      FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0', "no line end inside a request line");
  const bool auth = !r.userid.empty() && !r.password.empty();
  FUZZ_CHECK(lines.size() == (auth ? 27u : 26u), "request line, Host, 22 Accept, [Authorization], User-Agent, empty");
  const std::string& first = lines[0];
  FUZZ_CHECK(first.rfind(headers ? "HEAD " : "GET ", 0) == 0, "the method");
  FUZZ_CHECK(first.size() > 9 && first.substr(first.size() - 9) == " HTTP/1.0", "the version");
  FUZZ_CHECK(std::count(first.begin(), first.end(), ' ') == 2, "the request line has three words");
  FUZZ_CHECK(lines[1].rfind("Host: ", 0) == 0, "Host second");
  FUZZ_CHECK(lines[1].find(' ', 6) == std::string::npos, "the Host value is one word");
  if (auth) {
    std::string want = r.userid.str() + ":" + r.password.str();
    FUZZ_CHECK(lines[24] == "Authorization: Basic " + base64_encode(want), "the credentials, encoded");
  }
  FUZZ_CHECK(lines[lines.size() - 2] == std::string("User-Agent: ") + kUserAgent, "User-Agent last");
  return 0;
}
