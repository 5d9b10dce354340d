#include "front/define.h"

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/command_record.h"
#include "core/keywords.h"
#include "platform/exit_code.h"
#include "platform/program_paths.h"
#include "support/console_text.h"
#include "support/profile.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {

enum class Value { plain, port, mail_user, password, variable, tls_mode, auth, parallel, retry };

// The record fields the stored values go into: a value that could never fit
// its field is refused here rather than at every later command.
constexpr std::size_t kUserLimit = decltype(CommandRecord::userid)::limit;
constexpr std::size_t kPasswordLimit = decltype(CommandRecord::password)::limit;
constexpr std::size_t kServerLimit = decltype(CommandRecord::host)::limit;
constexpr std::size_t kFromLimit = decltype(CommandRecord::mail_from)::limit;
constexpr std::size_t kCommandLimit = decltype(CommandRecord::token_command)::limit;
constexpr std::size_t kNoLimit = 0;

struct DefineRow {
  std::initializer_list<std::string_view> names;  // the subcommand, then synonyms
  const char* key;                                // nullptr: the first argument is the key
  Value kind;
  std::size_t first_limit;
  std::size_t second_limit;
};

const DefineRow kRows[] = {
    {{"DEFAULT_USERID", "DEF_USER", "DEFUSER", "DU"}, "DefaultFtpUserid", Value::plain, kUserLimit,
     kNoLimit},
    {{"DEFAULT_MAILUSER", "DEF_MAILUSER", "DEF_MAIL", "MAILUSER", "DMU"}, "DefaultPOP3Userid",
     Value::mail_user, kUserLimit, kPasswordLimit},
    {{"DEFAULT_MAILFROM", "DEF_MAILFROM", "DEFAULT_FROM", "DEF_FROM", "FROM", "DF"},
     "MailFromAddress", Value::plain, kFromLimit, kNoLimit},
    {{"SMTP_SERVER", "SERVER", "SMTP", "SS"}, "SMTPMailAddress", Value::plain, kServerLimit, kNoLimit},
    {{"POP3_SERVER", "POP3SERVER", "POP3", "PS"}, "POP3MailAddress", Value::plain, kServerLimit,
     kNoLimit},
    {{"FTP_SERVER", "FTPSERVER", "FTP", "FS"}, "FTPServerAddress", Value::plain, kServerLimit,
     kNoLimit},
    {{"PASSWORD", "PW"}, nullptr, Value::password, kUserLimit, kPasswordLimit},
    {{"VARIABLE", "VAR"}, nullptr, Value::variable, kNoLimit, kNoLimit},
    {{"FTPPROXY_SERVER", "FPS"}, "FTPProxyServer", Value::plain, kServerLimit, kNoLimit},
    {{"FTPPROXY_PORT", "FPP"}, "FTPProxyPort", Value::port, kNoLimit, kNoLimit},
    {{"HTTPPROXY_SERVER", "HPS"}, "HTTPProxyServer", Value::plain, kServerLimit, kNoLimit},
    {{"HTTPPROXY_PORT", "HPP"}, "HTTPProxyPort", Value::port, kNoLimit, kNoLimit},
    {{"PROXY_IGNORE_FILE", "IGNORE_FILE", "PIFILE"}, "ProxyServerIgnoreFile", Value::plain,
     kServerLimit, kNoLimit},
    {{"PROXY"}, "ProxyIsActive", Value::plain, kNoLimit, kNoLimit},
    {{"TLS", "SSL", "SECURE"}, "TlsMode", Value::tls_mode, kNoLimit, kNoLimit},
    {{"CACERT"}, "CaCertFile", Value::plain, kServerLimit, kNoLimit},
    {{"PASSIVE", "PASV"}, "FtpPassive", Value::plain, kNoLimit, kNoLimit},
    {{"AUTH", "AUTHMECH"}, "MailAuth", Value::auth, kNoLimit, kNoLimit},
    {{"TOKENCOMMAND", "TOKENCMD", "TOKEN"}, "MailTokenCommand", Value::plain, kCommandLimit, kNoLimit},
    {{"RESUME", "CONTINUE"}, "Resume", Value::plain, kNoLimit, kNoLimit},
    {{"RETRIES", "RETRY"}, "Retries", Value::retry, kNoLimit, kNoLimit},
    {{"RETRYWAIT", "RETRYDELAY"}, "RetryWait", Value::retry, kNoLimit, kNoLimit},
    {{"CONNECTTIMEOUT", "CONNTIMEOUT"}, "ConnectTimeout", Value::retry, kNoLimit, kNoLimit},
    {{"TIMEOUT", "SILENCETIMEOUT"}, "Timeout", Value::retry, kNoLimit, kNoLimit},
    {{"PARALLEL"}, "Parallel", Value::parallel, kNoLimit, kNoLimit},
    {{"TRACE"}, "Trace", Value::plain, kNoLimit, kNoLimit},
    {{"CERT", "CLIENTCERT"}, "ClientCertFile", Value::plain, kServerLimit, kNoLimit},
    {{"KEY", "CLIENTKEY"}, "ClientKeyFile", Value::plain, kServerLimit, kNoLimit},
    {{"SOCKSPROXY", "SOCKS"}, "SocksProxy", Value::plain, kServerLimit, kNoLimit},
    // One password command for each kind of server.
    {{"FTP_PASSWORDCOMMAND", "FTPPWCMD"}, "FTPPasswordCommand", Value::plain, kServerLimit, kNoLimit},
    {{"HTTP_PASSWORDCOMMAND", "HTTPPWCMD"}, "HTTPPasswordCommand", Value::plain, kServerLimit, kNoLimit},
    {{"POP3_PASSWORDCOMMAND", "POP3PWCMD"}, "POP3PasswordCommand", Value::plain, kServerLimit, kNoLimit},
    {{"SMTP_PASSWORDCOMMAND", "SMTPPWCMD"}, "SMTPPasswordCommand", Value::plain, kServerLimit, kNoLimit},
};

// A key that would not read back as the same key line.
bool unusable_key(std::string_view key) {
  return key.find('=') != std::string_view::npos || (!key.empty() && key[0] == '[');
}

// The refusal of an argument longer than its limit, named after the
// subcommand (and which of its two arguments it is).
Refusal check_length(const DefineRow& row, std::string_view value, std::size_t limit,
                     const char* which) {
  if (limit == kNoLimit || value.size() <= limit) return {};
  std::string name(*row.names.begin());
  if (which) name += std::string(" ") + which;
  return refused_value(name, value, limit);
}

std::string percent_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%')
      out += "%25";
    else if (c == '@')
      out += "%40";
    else
      out += c;
  }
  return out;
}

std::string percent_unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && text.substr(i + 1, 2) == "25") {
      out += '%';
      i += 2;
    } else if (text[i] == '%' && text.substr(i + 1, 2) == "40") {
      out += '@';
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::vector<std::string_view>> define_subcommands() {
  std::vector<std::vector<std::string_view>> rows;
  for (const DefineRow& row : kRows) rows.emplace_back(row.names.begin(), row.names.end());
  return rows;
}

std::string mail_user_entry(std::string_view userid, std::string_view scrambled_password) {
  // The old form where it reads back unchanged, so an older program sharing
  // the profile still reads it.
  if (!userid.empty() && userid.find('@') == std::string_view::npos)
    return std::string(userid) + "@" + std::string(scrambled_password);
  return "@" + percent_escaped(userid) + "@" + std::string(scrambled_password);
}

bool split_mail_user_entry(std::string_view entry, std::string& userid,
                           std::string& scrambled_password) {
  // An entry beginning with "@" had an empty user id in the old form, which
  // never logged anyone on: such entries are of the new form.
  const bool escaped = !entry.empty() && entry[0] == '@';
  if (escaped) entry.remove_prefix(1);
  const std::size_t at = entry.find('@');
  if (at == std::string_view::npos) return false;
  userid = escaped ? percent_unescaped(entry.substr(0, at)) : std::string(entry.substr(0, at));
  scrambled_password = std::string(entry.substr(at + 1));
  return true;
}

namespace {

const DefineRow* find_row(std::string_view subcommand) {
  for (const DefineRow& r : kRows)
    if (equals_any_ignore_case(subcommand, r.names)) return &r;
  return nullptr;
}

// The arguments' count, line breaks, lengths and port, before anything is
// written: 0 when they hold, else the refusal's code (its message said).
int check_arguments(const DefineRow& row, const std::string& first, bool has_second, const std::string& second) {
  if (!has_second) {
    if (row.kind == Value::mail_user || row.kind == Value::password) {
      say_text("A userid and password are required.\n");
      return kRefused;
    }
    if (row.kind == Value::variable) {
      say_text("A variable name and value are required.\n");
      return kRefused;
    }
  }
  // Either would break the profile's lines and change other keys.
  if (has_line_break(first) || has_line_break(second)) {
    say_text("A DEFINE argument may not contain a line break.\n");
    return kRefused;
  }
  const bool two = row.kind == Value::mail_user || row.kind == Value::password;
  Refusal refusal = check_length(row, first, row.first_limit, two ? "userid" : nullptr);
  if (!refusal) refusal = check_length(row, second, row.second_limit, "password");
  std::int32_t port = 0;
  if (!refusal && row.kind == Value::port && !first.empty()) refusal = parse_port(first, port);
  // A stored default that no command could use would fail every run.
  if (!refusal && row.kind == Value::parallel && !first.empty()) refusal = parse_parallel(first, port);
  if (refusal) {
    say_format("%s\n", refusal.message.c_str());
    return kRefused;
  }
  return 0;
}

// What the row stores: the profile section, the value written and the value
// shown (passwords masked).
struct Entry {
  const char* application = kAppName;
  std::string value;
  std::string shown;
};

int entry_of(const DefineRow& row, const std::string& first, const std::string& second, Entry& entry) {
  switch (row.kind) {
    case Value::plain:
    case Value::port:
    case Value::parallel:
      entry.value = first;
      entry.shown = entry.value;
      break;
    case Value::mail_user: {
      std::string password = second;
      scramble_text(password);
      entry.value = mail_user_entry(first, password);
      entry.shown = mail_user_entry(first, "********");
      break;
    }
    case Value::password:
      entry.application = kPasswordApp;
      entry.value = second;
      scramble_text(entry.value);
      entry.shown = "********";
      break;
    case Value::variable:
      entry.value = second;
      entry.shown = entry.value;
      break;
    case Value::retry: {
      // Checked as the keyword checks it: a stored default no command could
      // use would fail every run. An empty value removes the default.
      CommandRecord scratch{};
      if (!trimmed(first).empty()) {
        if (Refusal refusal = apply_retry_keyword(scratch, *row.names.begin(), first)) {
          say_format("%s\n", refusal.message.c_str());
          return kRefused;
        }
      }
      entry.value = first;
      entry.shown = entry.value;
      break;
    }
    case Value::tls_mode:
      // A stored default that no command could use would fail every run.
      if (!first.empty() && tls_mode_of(first) == kTlsInvalid) {
        say_format("The TLS value must be no, yes or implicit (%s).\n", first.c_str());
        return kRefused;
      }
      entry.value = first;
      entry.shown = entry.value;
      break;
    case Value::auth:
      if (!first.empty() && auth_mechanism_of(first) == kAuthUnset) {
        say_format("The AUTH value must be xoauth2, oauthbearer, plain, login or auto (%s).\n", first.c_str());
        return kRefused;
      }
      entry.value = first;
      entry.shown = entry.value;
      break;
  }
  return 0;
}

}  // namespace

int run_define(int argc, char** argv) {
  // "brimlet define" alone tells which profile is in use. A job file naming
  // DEFINE gets no subcommand from the file, as before.
  if (argc == 2 && equals_any_ignore_case(argv[1], {"DEFINE", "DEF", "STORE", "INI"})) {
    say_format("%s\n", profile_path().c_str());
    return 0;
  }
  if (argc < 4) {
    say_text("More arguments are required.\n");
    return kRefused;
  }
  const DefineRow* row = find_row(argv[2]);
  if (!row) {
    say_format("DEFINE command \"%s\" is not valid", argv[2]);
    return kUnknownCommand;
  }
  const std::string first = argv[3];
  const bool has_second = argc >= 5;
  const std::string second = has_second ? argv[4] : "";
  if (int code = check_arguments(*row, first, has_second, second)) return code;
  Entry entry;
  if (int code = entry_of(*row, first, second, entry)) return code;
  const std::string key = row->key ? row->key : first;
  if (!row->key && unusable_key(key)) {
    say_text(row->kind == Value::variable
                 ? "A variable name may not contain \"=\" or begin with \"[\".\n"
                 : "A userid may not contain \"=\" or begin with \"[\".\n");
    return kRefused;
  }
  if (has_line_break(entry.value)) {
    say_text("A DEFINE argument may not contain a line break.\n");
    return kRefused;
  }
  // A configuration-directory profile's directories are made on first use.
  prepare_profile_directory(profile_path());
  bool made_private = false;
  int result = profile_put(entry.application, key, entry.value, entry.shown, &made_private);
  if (result == 0 && made_private)
    say_format("The profile %s holds passwords: it is now readable by its owner only (mode 0600).\n",
               profile_path().c_str());
  if (result == 0) say_text("Definition was successful.\n");
  return result;
}

}  // namespace brimlet
