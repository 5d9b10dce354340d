// The URL reading HTTP and FTP share, and the host and URL step built on
// it: a HOSTFILE written as a URL gives the host (and for FTP and POP3 the
// host path, a port, the login and the TLS choice).
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "core/host_url.h"
#include "fuzz_support.h"
#include "support/url.h"

using namespace brimlet;
using namespace brimlet::fuzz;

namespace {

// Runs one random URL text through parse_url, with legacy off and on, and then through
// split_host_url, checking properties of the results rather than expected values. In check_parse
// the offsets must lie in order even when the parse is refused, while the host, port and login
// rules hold only on success; the URL rewritten without its login, or with its password masked,
// must then parse back to the same place. The entry point builds a record from the same input,
// copies it before the split and judges what changed against that copy, by protocol family.
void check_parse(std::string_view text, bool legacy) {
  Url url;
  const UrlParse result = parse_url(text, url, legacy);
  FUZZ_CHECK(url.scheme_length <= url.authority_begin || url.scheme == UrlScheme::none, "the scheme comes first");
  FUZZ_CHECK(url.authority_begin <= url.host_begin && url.host_begin <= url.path_begin && url.path_begin <= text.size(),
             "the pieces lie in order");
  const std::string_view path = url.path_of(text);
  FUZZ_CHECK(path.empty() || std::string_view("/?#").find(path[0]) != std::string_view::npos, "a path starts the path");
  if (result != UrlParse::ok) return;
  FUZZ_CHECK(url.port >= 0 && url.port <= 65535, "a port is a port");
  FUZZ_CHECK(url.host.find_first_of("/@") == std::string::npos, "the host holds no '/' or '@'");
  FUZZ_CHECK(url.bracketed || url.host.find(':') == std::string::npos, "only a bracketed host holds ':'");
  FUZZ_CHECK(!has_control_character(url.user) && !has_control_character(url.password), "no control in the login");
  FUZZ_CHECK(text.find(url.host) != std::string_view::npos, "the host comes from the text");

  // Without its userinfo a URL of the four schemes reads the same, with
  // none (one with a host: "ftp:@/x" would run the slashes up to the
  // scheme; without a scheme "a:@b://" would become one).
  if (url.host.empty() || url.scheme == UrlScheme::none || url.scheme == UrlScheme::other) return;
  const std::string bare = url_without_userinfo(text, legacy);
  Url again;
  FUZZ_CHECK(parse_url(bare, again, legacy) == UrlParse::ok, "the bare URL is a URL");
  FUZZ_CHECK(!again.has_userinfo && again.host == url.host && again.port == url.port && again.scheme == url.scheme,
             "the bare URL names the same place");
  FUZZ_CHECK(again.path_of(bare) == path, "and the same path");

  // Masked, the URL reads the same with "****" for its password.
  if (url.scheme_length >= 3 && text.substr(url.scheme_length - 3, 3) == "://" && url.has_password &&
      !url.password.empty() && text.find_first_of(" \t\"'") == std::string_view::npos) {
    const std::string masked = masked_url_passwords(text);
    Url shown;
    FUZZ_CHECK(parse_url(masked, shown, legacy) == UrlParse::ok, "the masked URL is a URL");
    FUZZ_CHECK(shown.password == "****" && shown.user == url.user && shown.host == url.host,
               "the password is masked, nothing else");
  }
}

}  // namespace

// Each input is one independent case: the record is built afresh, and the returns before the end
// are passes whose remaining checks do not apply.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  CommandRecord r = zero_record();
  const int family = in.ConsumeIntegralInRange(0, 2);  // FTP, POP3, HTTP
  if (family == 1) r.operation = Operation::mail_waiting;
  if (family == 2) r.operation = Operation::http_retrieve;
  // Any 32-bit value, negative ones included, so the port checks further down look only at a port
  // that the split changed.
  r.port = in.ConsumeIntegral<int32_t>();
  // Covers kTlsUnset to kTlsImplicit; kTlsInvalid (4) is not tried.
  r.tls_mode = in.ConsumeIntegralInRange<int32_t>(0, 3);
  r.host.set(in.ConsumeRandomLengthString(40));
  r.userid.set(in.ConsumeRandomLengthString(10));
  const bool host_given = in.ConsumeBool();
  // The prefixes put the input straight into the scheme, slash, login and bracket cases, which
  // random bytes would seldom spell; the empty one leaves the text wholly random.
  std::string prefix = in.PickValueInArray(
      {"", "ftp://", "FTP:", "http://", "https://", "HTTP:/", "ftp:////", "ftps://", "ftp://u:p@", "http://[::1]"});
  // Has to be the last read from the provider, since it leaves nothing for a later one.
  const std::string text = prefix + in.ConsumeRemainingBytesAsString();
  check_parse(text, false);
  check_parse(text, true);
  r.host_file.set(text);

  const CommandRecord before = r;
  Refusal refusal;
  const int code = split_host_url(r, host_given, refusal);
  check_fields_terminated(r);
  // Viewed in the untouched copy: the split may rewrite r.host_file, and the field rather than the
  // text is what it was given.
  const std::string_view url = before.host_file.view();
  FUZZ_CHECK(code == 0 || code == kInvalidUrl || code == 5, "the step's codes");
  // Holds both ways, so kInvalidUrl must come with an empty message.
  FUZZ_CHECK((code == 5) == !refusal.message.empty(), "a refusal says why");
  if (code != 0) {
    FUZZ_CHECK(same_record(r, before), "a refused URL changes nothing");
    return 0;
  }
  if (url.empty()) {
    FUZZ_CHECK(same_record(r, before), "an empty HOSTFILE changes nothing");
    return 0;
  }
  const bool changed_host = r.host.view() != before.host.view();
  if (changed_host) {
    FUZZ_CHECK(r.host.view().find('/') == std::string_view::npos, "a host name holds no '/'");
    FUZZ_CHECK(url.find(r.host.view()) != std::string_view::npos, "the host comes from the URL");
  }
  // A port of -7 that stays -7 passes, but one taken from the URL must be 1 to 65535; parse_url
  // itself may also report 0.
  if (r.port != before.port) {
    FUZZ_CHECK(family != 2, "HTTP keeps the port field");
    FUZZ_CHECK(r.port >= 1 && r.port <= 65535, "a URL port is a real port");
  }
  if (family == 2) {
    FUZZ_CHECK(r.host_file.view() == url, "HTTP keeps the whole URL");
    FUZZ_CHECK(r.userid.view() == before.userid.view() && r.password.view() == before.password.view(),
               "a URL met while fetching never gives the login");
  } else {
    std::string_view path = r.host_file.view();
    // A changed HOSTFILE is the sign that a URL was split; if it is unchanged, host and port must
    // be unchanged too.
    if (path != url) {
      FUZZ_CHECK(!path.empty() && path[0] == '/', "the host path begins with '/'");
      FUZZ_CHECK(!has_control_character(path) || has_control_character(url),
                 "decoding brings no control character into the host path");
    } else {
      FUZZ_CHECK(!changed_host && r.port == before.port, "no host without a host path");
    }
    // With no USERID beforehand the URL may supply one, so only a given one is compared.
    if (!before.userid.empty())
      FUZZ_CHECK(r.userid.view() == before.userid.view(), "a USERID given stays");
    // A host path is never split again.
    CommandRecord again = r;
    // The code is not looked at here; comparing the whole record shows whether the second pass
    // altered anything.
    split_host_url(again, host_given);
    FUZZ_CHECK(same_record(again, r), "splitting twice is splitting once");
  }
  // For FTP, 0 (unset) or 2 (yes) may become 3 (implicit), but 1 (no) has to stay 1.
  if (r.tls_mode != before.tls_mode)
    FUZZ_CHECK(family == 0 && r.tls_mode == kTlsImplicit && before.tls_mode != kTlsNo, "only ftps:// sets TLS");
  FUZZ_CHECK(r.operation == before.operation, "operation kept");
  return 0;
}
