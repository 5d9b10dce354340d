#include "front/define.h"

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include "front/keywords.h"
#include "support/profile.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {

enum class Value { plain, mail_user, password, variable, tls_mode };

struct DefineRow {
  std::initializer_list<std::string_view> names;  // the subcommand, then synonyms
  const char* key;                                // nullptr: the first argument is the key
  Value kind;
};

const DefineRow kRows[] = {
    {{"DEFAULT_USERID", "DEF_USER", "DEFUSER", "DU"}, "DefaultFtpUserid", Value::plain},
    {{"DEFAULT_MAILUSER", "DEF_MAILUSER", "DEF_MAIL", "MAILUSER", "DMU"}, "DefaultPOP3Userid",
     Value::mail_user},
    {{"DEFAULT_MAILFROM", "DEF_MAILFROM", "DEFAULT_FROM", "DEF_FROM", "FROM", "DF"},
     "MailFromAddress", Value::plain},
    {{"SMTP_SERVER", "SERVER", "SMTP", "SS"}, "SMTPMailAddress", Value::plain},
    {{"POP3_SERVER", "POP3SERVER", "POP3", "PS"}, "POP3MailAddress", Value::plain},
    {{"FTP_SERVER", "FTPSERVER", "FTP", "FS"}, "FTPServerAddress", Value::plain},
    {{"PASSWORD", "PW"}, nullptr, Value::password},
    {{"VARIABLE", "VAR"}, nullptr, Value::variable},
    {{"FTPPROXY_SERVER", "FPS"}, "FTPProxyServer", Value::plain},
    {{"FTPPROXY_PORT", "FPP"}, "FTPProxyPort", Value::plain},
    {{"HTTPPROXY_SERVER", "HPS"}, "HTTPProxyServer", Value::plain},
    {{"HTTPPROXY_PORT", "HPP"}, "HTTPProxyPort", Value::plain},
    {{"PROXY_IGNORE_FILE", "IGNORE_FILE", "PIFILE"}, "ProxyServerIgnoreFile", Value::plain},
    {{"PROXY"}, "ProxyIsActive", Value::plain},
    {{"TLS", "SSL", "SECURE"}, "TlsMode", Value::tls_mode},
    {{"CACERT"}, "CaCertFile", Value::plain},
    {{"PASSIVE", "PASV"}, "FtpPassive", Value::plain},
};

// The mail user entry lives in an 83-byte buffer wherever it is read.
constexpr std::size_t kMailUserLimit = 82;

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// A key that would not read back as the same key line.
bool unusable_key(std::string_view key) {
  return key.find('=') != std::string_view::npos || (!key.empty() && key[0] == '[');
}

void say(const char* text) { std::fputs(text, stdout); }

}  // namespace

int run_define(int argc, char** argv) {
  if (argc < 4) {
    say("More arguments are required.\n");
    return 5;
  }
  const std::string_view subcommand = argv[2];
  const DefineRow* row = nullptr;
  for (const DefineRow& r : kRows) {
    if (matches_any(subcommand, r.names) == 0) {
      row = &r;
      break;
    }
  }
  if (!row) {
    std::printf("DEFINE command \"%s\" is not valid", argv[2]);
    return 10;
  }
  const std::string first = argv[3];
  const bool has_second = argc >= 5;
  const std::string second = has_second ? argv[4] : "";
  if (!has_second) {
    if (row->kind == Value::mail_user || row->kind == Value::password) {
      say("A userid and password are required.\n");
      return 5;
    }
    if (row->kind == Value::variable) {
      say("A variable name and value are required.\n");
      return 5;
    }
  }
  // Either would break the profile's lines and change other keys.
  if (has_line_break(first) || has_line_break(second)) {
    say("A DEFINE argument may not contain a line break.\n");
    return 5;
  }

  const char* application = kAppName;
  std::string key = row->key ? row->key : first;
  std::string value;
  std::string shown;
  switch (row->kind) {
    case Value::plain:
      value = first;
      shown = value;
      break;
    case Value::mail_user: {
      std::string password = second;
      scramble_text(password);
      value = first + "@" + password;
      if (value.size() > kMailUserLimit) {
        std::printf("The userid and password may hold at most %zu characters together.\n",
                    kMailUserLimit - 1);
        return 5;
      }
      shown = first + "@********";
      break;
    }
    case Value::password:
      application = kPasswordApp;
      value = second;
      scramble_text(value);
      shown = "********";
      break;
    case Value::variable:
      value = second;
      shown = value;
      break;
    case Value::tls_mode:
      // A stored default that no command could use would fail every run.
      if (!first.empty() && tls_mode_of(first) == kTlsInvalid) {
        std::printf("The TLS value must be no, yes or implicit (%s).\n", first.c_str());
        return 5;
      }
      value = first;
      shown = value;
      break;
  }
  if (!row->key && unusable_key(key)) {
    say(row->kind == Value::variable
            ? "A variable name may not contain \"=\" or begin with \"[\".\n"
            : "A userid may not contain \"=\" or begin with \"[\".\n");
    return 5;
  }
  if (has_line_break(value)) {
    say("A DEFINE argument may not contain a line break.\n");
    return 5;
  }
  int result = profile_put(application, key, value, shown);
  if (result == 0) say("Definition was successful.\n");
  return result;
}

}  // namespace brimlet
