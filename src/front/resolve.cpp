#include "front/resolve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/control_file.h"
#include "core/host_url.h"
#include "core/keywords.h"
#include "core/message_numbers.h"
#include "core/netrc_logins.h"
#include "core/routes.h"
#include "front/command_line.h"
#include "front/define.h"
#include "net/address.h"
#include "net/limits.h"
#include "net/tls.h"
#include "platform/command_runner.h"
#include "platform/console_keys.h"
#include "platform/exit_code.h"
#include "platform/file_io.h"
#include "platform/program_paths.h"
#include "platform/retrieval_target.h"
#include "platform/stdout_data.h"
#include "platform/temp_file.h"
#include "support/console_text.h"
#include "support/messages.h"
#include "support/profile.h"
#include "support/text_utils.h"
#include "support/url.h"

namespace brimlet {

namespace {

// The profile texts that are only inspected fit the design's 83-byte buffer.
constexpr std::size_t kWorkBuffer = 83;

// The text typed at the console; removed at the latest when the process ends.
TempFile& typed_message() {
  static TempFile file;
  return file;
}

void show(std::string_view text) { say_text(text); }

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The key loop shared by answers and message text lines: no variable
// lookup, no closing line feed. The line is read to its end, so nothing
// typed after the limit spills into the next prompt; at most `limit` bytes
// are kept and `overflow` tells that more were typed.
int read_keys(std::string& buffer, std::size_t limit, Echo echo, bool& overflow) {
  buffer.clear();
  overflow = false;
  std::size_t typed = 0;  // bytes typed and not taken back, kept or not
  ConsoleKeys keys;
  for (;;) {
    Key key = keys.next();
    switch (key.kind) {
      case KeyKind::enter:
        overflow = typed > limit;
        return 0;
      case KeyKind::escape:
      case KeyKind::end_of_input:
        overflow = typed > limit;
        return kPromptLeft;
      case KeyKind::backspace:
        if (typed > buffer.size()) {
          --typed;  // beyond what is kept: one byte at a time
          show("\b \b");
        } else if (!buffer.empty()) {
          // A multi-byte character goes as a whole.
          while (buffer.size() > 1 && is_continuation(static_cast<unsigned char>(buffer.back())))
            buffer.pop_back();
          buffer.pop_back();
          typed = buffer.size();
          show("\b \b");
        }
        break;
      case KeyKind::text:
        ++typed;
        if (buffer.size() < limit) buffer.push_back(static_cast<char>(key.byte));
        if (echo == Echo::shown) {
          show(std::string(1, static_cast<char>(key.byte)));
        } else if (!is_continuation(key.byte)) {
          show("*");
        }
        break;
      case KeyKind::other:
        break;
    }
  }
}

bool names_regular_file(const std::string& name) {
  struct stat st {};
  return !name.empty() && ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A profile value read whole: one too long for its field is refused, never
// cut into another server or name.
constexpr std::size_t kWhole = std::string::npos;

template <std::size_t N>
Refusal default_from_profile(TextField<N>& field, std::string_view key) {
  if (!field.empty()) return {};
  std::string value;
  if (!profile_get(kAppName, key, value, kWhole)) return {};
  if (field.try_set(value)) return {};
  return refused_value(key, value, N - 1);
}

bool proxy_is_active() {
  std::string value;
  profile_get(kAppName, "ProxyIsActive", value, kWorkBuffer - 1);
  return !equals_ignore_case(value, "off");
}

// The password stored for the record's user id, when none was given.
Refusal stored_password(CommandRecord& r) {
  if (r.userid.empty() || !r.password.empty()) return {};
  std::string value;
  if (!profile_get(kPasswordApp, r.userid.view(), value, kWhole)) return {};
  unscramble_text(value);
  if (r.password.try_set(value)) return {};
  return refused_value("the password stored for " + r.userid.str(), value, r.password.limit);
}

// The first line a password command writes, into `password` and `output`
// (which the caller wipes). 0, or 5 after the message saying why not.
int password_of_command(const std::string& command, decltype(CommandRecord::password)& password,
                        std::string& output) {
  CommandOutcome out = run_secret_command(command, CommandLimits{wait_ms(Wait::secret_command), 64 * 1024});
  if (out.status != CommandOutcome::Status::ok) {
    say_format("The password command %s.\n", describe_outcome(out).c_str());
    return kRefused;
  }
  output = std::move(out.first_line);
  if (!password.try_set(output)) {
    say_format("The password command gave a password longer than %zu characters.\n", password.limit);
    return kRefused;
  }
  return 0;
}

// The mail user entry: user id and password for POP3 when no user id was
// given.
Refusal mail_user_from_profile(CommandRecord& r) {
  if (!r.userid.empty()) return {};
  std::string entry;
  profile_get(kAppName, "DefaultPOP3Userid", entry, kWhole);
  std::string userid, password;
  if (!split_mail_user_entry(entry, userid, password)) return {};
  unscramble_text(password);
  if (Refusal refusal = assign_value(r.userid, userid, "DefaultPOP3Userid")) return refusal;
  return assign_value(r.password, password, "DefaultPOP3Userid");
}

// What the front end says before the driver runs ends the command.
int refuse(const Refusal& refusal) {
  say_text(refusal.message);
  return kRefused;
}

// A prompt text with the service name in place of its "%s".
std::string with_service(std::string_view text, const char* service) {
  std::string out(text);
  std::size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, service);
  return out;
}

bool is_none(std::string_view word) { return equals_any_ignore_case(word, {"none", "n"}); }

// One prompt; an answer that does not fit the field is refused with its
// keyword's name.
template <std::size_t N>
int prompt(TextField<N>& field, const std::string& text, Echo echo, std::string_view name) {
  ConsoleKeys keys;  // no echo from the terminal once the text is out
  show(text);
  std::string answer;
  int rc = read_console_line(answer, N, echo);
  if (rc == kRefused) return refuse(too_long(name, N - 1));
  field.set(answer);
  return rc;
}

// Records that open a connection each log on as they say; what they need
// is asked for when they come (PromptedLogins).
bool records_log_on(const CommandRecord& r, Protocol op) {
  return r.record_count > 0 && op != Protocol::ftp;
}

// A mail login by an OAuth2 token (TOKENCOMMAND) asks for no password.
bool logs_on_with_token(const CommandRecord& r) {
  return !r.token_command.empty() && r.auth_mechanism != kAuthPlain && r.auth_mechanism != kAuthLogin;
}

int email_send_prompts(CommandRecord& r) {
  int rc = 0;
  if (rc == 0 && r.host.empty())
    rc = prompt(r.host, "Please enter your SMTP server address:\n", Echo::shown, "HOST");
  if (rc == 0 && r.mail_from.empty())
    rc = prompt(r.mail_from, "Please enter FROM address:\n", Echo::shown, "FROM");
  if (rc == 0 && r.mail_to.empty() && r.record_count == 0)
    rc = prompt(r.mail_to, "Please enter TO address:\n", Echo::shown, "TO");
  if (rc == 0 && r.subject.empty())
    rc = prompt(r.subject, "Please enter message subject:\n", Echo::shown, "SUBJECT");
  // A user id means SMTP AUTH: its password is stored, given or typed.
  if (rc == 0 && !r.userid.empty()) {
    if (Refusal refusal = stored_password(r)) rc = refuse(refusal);
  }
  if (rc == 0 && !records_log_on(r, Protocol::smtp) && !r.userid.empty() && r.password.empty() &&
      !logs_on_with_token(r))
    rc = prompt(r.password, "Please enter your SMTP password:\n", Echo::hidden, "PASSWORD");
  // NOTEFILE(-) is standard input's text; from a terminal, that is the
  // text typed at the prompt.
  if (r.note_file.view() == "-" && ::isatty(STDIN_FILENO)) r.note_file.set("");
  // NOTEFILE names the text's file: nothing to type.
  if (rc == 0 && r.note_text.empty() && r.note_file.empty()) {
    ConsoleKeys keys;
    show("Please enter your message text or text filename:\n");
    show("(When completed, type a line containing only a single period.)\n");
    std::string text;
    rc = read_message_text(text, decltype(r.note_text)::capacity, Reporter(r.message_file.view()));
    if (!r.note_text.try_set(text)) rc = refuse(refused_value("NOTETEXT", text, r.note_text.limit));
  }
  return rc;
}

int other_prompts(CommandRecord& r, const CommandDefaults& command) {
  const Protocol op = command.protocol->protocol;
  const char* service = command.protocol->service;
  const bool http = op == Protocol::http;
  const bool pop3 = op == Protocol::pop3;
  const bool login = !records_log_on(r, op);
  int rc = 0;
  if (rc == 0 && !http && r.host.empty()) {
    rc = prompt(r.host, with_service("Please enter the %s host address:\n", service), Echo::shown, "HOST");
    // A host typed here has its .netrc entry too.
    if (rc == 0 && login)
      if (Refusal refusal = logins_from_netrc(r, r.host.view(), r.port, op == Protocol::ftp)) rc = refuse(refusal);
  }
  if (rc == 0 && login && !http && r.userid.empty()) {
    rc = prompt(r.userid, with_service("Please enter your %s userid:\n", service), Echo::shown, "USERID");
    // A password stored for the typed user id spares its prompt.
    if (rc == 0 && !pop3)
      if (Refusal refusal = stored_password(r)) rc = refuse(refusal);
  }
  if (rc == 0 && login && !r.userid.empty() && r.password.empty() && !(pop3 && logs_on_with_token(r)))
    rc = prompt(r.password, with_service("Please enter your %s password:\n", service), Echo::hidden,
                "PASSWORD");
  // The names the operation takes, each when the user gave none.
  if (rc == 0 && command.host_file_prompt && r.host_file.missing() && r.record_count == 0)
    rc = prompt(r.host_file, with_service(command.host_file_prompt, service), Echo::shown, "HOSTFILE");
  // DELIVER hands the messages to its command: no mail file to name.
  if (rc == 0 && command.local_file_prompt && r.local_file.missing() && r.record_count == 0 && r.deliver.empty()) {
    rc = prompt(r.local_file, with_service(command.local_file_prompt, service), Echo::shown, "LOCALFILE");
    if (rc == 0 && is_console_name(r.local_file.str())) reserve_stdout_for_data();
  }
  if (rc == 0 && r.operation == Operation::ftp_site && r.site_command.empty())
    rc = prompt(r.site_command, "Please enter the Site Command:\n", Echo::shown, "SITECOMMAND");
  // Control-file records name their own messages, as they name their files.
  if (rc == 0 && r.operation == Operation::email_delete && r.message_numbers.empty() && r.record_count == 0) {
    rc = prompt(r.message_numbers,
                "Please specify the messages to be deleted:\n(example: 1,3,5  or ALL)\n", Echo::shown,
                "MESSAGENUMBERS");
    if (rc == 0 && !message_numbers_valid(r.message_numbers.view()))
      rc = refuse({format_text("Invalid message numbers (%s).", r.message_numbers.c_str())});
  }
  return rc;
}

}  // namespace

namespace {

// The password the profile stores for `userid`: under [PasswordValue], and
// for POP3 also in the mail user entry when it is that user's. Empty when
// there is none.
std::string profile_password_of(std::string_view userid, bool pop3) {
  std::string password;
  if (pop3) {
    std::string entry, user;
    profile_get(kAppName, "DefaultPOP3Userid", entry, kWhole);
    if (split_mail_user_entry(entry, user, password) && user == userid) {
      unscramble_text(password);
      return password;
    }
    password.clear();
  }
  if (profile_get(kPasswordApp, userid, password, kWhole)) unscramble_text(password);
  return password;
}

}  // namespace

int PromptedLogins::complete(CommandRecord& copy, const std::string& rest) {
  // What the record itself names: its keywords, and a "user:password@" of
  // its URL, which the caller has taken into the copy already.
  CommandRecord named{};
  apply_record_keywords(named, rest);
  if (named.userid.empty() && !(copy.userid == main_.userid.view())) named.userid = copy.userid.view();
  if (named.password.empty() && !(copy.password == main_.password.view())) named.password = copy.password.view();
  if (!named.password.empty()) return 0;
  // The record's own password command gives its password.
  if (!named.password_command.empty()) {
    std::string output;
    const int rc = password_of_command(named.password_command.str(), copy.password, output);
    if (!output.empty()) explicit_bzero(output.data(), output.size());
    return rc;
  }
  const bool pop3 = protocol_.protocol == Protocol::pop3;
  const char* service = protocol_.service;
  auto ask = [&](auto& field, const std::string& text, Echo echo, std::string_view name) {
    if (left_) return left_;
    int rc = prompt(field, text, echo, name);
    if (rc == 2) left_ = rc;
    return rc;
  };
  const std::string password_text = with_service("Please enter your %s password:\n", service);
  if (named.userid.empty() || named.userid == main_.userid.view()) {
    // The command's user: asked for once, on the first record that needs it.
    if (pop3 && main_.userid.empty())
      if (int rc = ask(main_.userid, with_service("Please enter your %s userid:\n", service), Echo::shown, "USERID"))
        return rc;
    if (!main_.userid.empty() && main_.password.empty())
      if (int rc = ask(main_.password, password_text, Echo::hidden, "PASSWORD")) return rc;
    copy.userid = main_.userid.view();
    copy.password = main_.password.view();
    return 0;
  }
  // The record's own user.
  if (main_.password_given) return 0;
  std::string password = profile_password_of(copy.userid.view(), pop3);
  for (const auto& [user, typed] : typed_)
    if (password.empty() && copy.userid == user) password = typed;
  if (!password.empty()) {
    if (copy.password.try_set(password)) return 0;
    return refuse(refused_value("the password stored for " + copy.userid.str(), password, copy.password.limit));
  }
  copy.password.clear();
  if (int rc = ask(copy.password, password_text, Echo::hidden, "PASSWORD")) return rc;
  typed_.emplace_back(copy.userid.str(), copy.password.str());
  return 0;
}

const std::string& typed_message_file() { return typed_message().path(); }
void remove_typed_message_file() { typed_message().remove(); }

int read_console_line(std::string& buffer, std::size_t capacity, Echo echo) {
  const std::size_t limit = capacity > 0 ? capacity - 1 : 0;
  bool overflow = false;
  int rc = read_keys(buffer, limit, echo, overflow);
  if (rc == 0 && !overflow && !buffer.empty() && (buffer[0] == '&' || buffer[0] == '$') &&
      buffer.size() < 100) {
    // A name that is no variable leaves the typed text as it was.
    std::string value;
    if (profile_get(kAppName, std::string_view(buffer).substr(1), value, kWhole)) {
      overflow = value.size() > limit;
      if (!overflow) buffer = value;
    }
  }
  show("\n");
  return rc == 0 && overflow ? kRefused : rc;
}

int read_message_text(std::string& buffer, std::size_t capacity, const Reporter& destination) {
  // A text line is taken whole, however long: splitting it would change the
  // message. Only the file name must fit the buffer.
  constexpr std::size_t kWholeLine = std::string::npos;
  std::string line;
  bool overflow = false;
  int rc = read_keys(line, kWholeLine, Echo::shown, overflow);
  if (rc != 0) {
    show("\n");
    return rc;
  }
  std::string as_path = line;
  normalise_path(as_path, kLocalForm);
  if (names_regular_file(line) || names_regular_file(as_path)) {
    buffer = variable_value(names_regular_file(line) ? line : as_path);
    show("\n");
    return buffer.size() < capacity ? 0 : kRefused;
  }
  TempFile& file = typed_message();
  file = TempFile::create_private("$$temp$$.not");
  const std::string shown_name = join_local(system_temp_dir(), "$$temp$$.not");
  if (!file.valid()) {
    write_error(destination, "Error opening local file (%s).", shown_name.c_str());
    return kLocalFile;
  }
  buffer = file.path();
  line.push_back('\n');
  bool written = write_fully(file.fd(), line.data(), line.size()) == 0;
  show("\n");
  for (;;) {
    rc = read_keys(line, kWholeLine, Echo::shown, overflow);
    if (rc != 0 || line == ".") break;
    line.push_back('\n');
    written = written && write_fully(file.fd(), line.data(), line.size()) == 0;
    show("\n");
  }
  show("\n");
  if (::fsync(file.fd()) != 0 && errno != EINVAL) written = false;
  file.close_fd();
  if (!written) {
    write_error(destination, "Error opening local file (%s).", file.path().c_str());
    return kLocalFile;
  }
  return rc;
}

namespace {

// What resolving one command gathers beside the record: the first value
// refused (said once everything the user gave is read), and a proxy port
// of the profile that is no port.
struct Resolution {
  Refusal refusal;
  std::string bad_proxy_port;
  std::int32_t default_proxy_port = 0;
  void take(Refusal r) {
    if (!refusal) refusal = std::move(r);
  }
};

// 1. The protocol's ports. A proxy port in the profile that is no port
// counts only when a proxy is used; until then the record holds 0, which no
// keyword can give.
void protocol_ports(CommandRecord& r, const ProtocolDefaults& defaults, Resolution& res) {
  r.port = defaults.port;
  if (defaults.proxy_port != 0) r.proxy_port = defaults.proxy_port;
  res.default_proxy_port = r.proxy_port;
  std::string value;
  if (defaults.proxy_port_key && profile_get(kAppName, defaults.proxy_port_key, value, kWhole) &&
      parse_port(value, r.proxy_port)) {
    res.bad_proxy_port = value;
    r.proxy_port = 0;
  }
}

// 5. A HOSTFILE written as a URL; a HOST the user gave stays unless the
// HOSTFILE is a URL with a scheme. For HTTP the URL's user id and password,
// before the profile and the prompts.
int host_url_step(CommandRecord& r, Protocol op) {
  Refusal refusal;
  if (op == Protocol::ftp || op == Protocol::pop3) {
    const std::string url = r.host_file.str();
    int split = split_host_url(r, !r.host.empty(), refusal);
    if (split == kInvalidUrl) {
      say_format("Invalid URL (%s).", masked_url_passwords(url).c_str());
      return kInvalidUrl;
    }
    if (split != 0) return refuse(refusal);
  } else if (op == Protocol::http) {
    if (take_url_credentials(r, refusal) != 0) return refuse(refusal);
  }
  return 0;
}

// The profile's retries and time-outs, for those the user did not give.
void retry_defaults(CommandRecord& r, Resolution& res) {
  const struct {
    const char* keyword;
    const char* key;
    bool given;
  } rows[] = {{"RETRIES", "Retries", r.retries_given != 0},
              {"RETRYWAIT", "RetryWait", r.retry_wait_given != 0},
              {"CONNECTTIMEOUT", "ConnectTimeout", r.connect_timeout_ms != 0},
              {"TIMEOUT", "Timeout", r.silence_timeout_ms != 0}};
  for (const auto& row : rows) {
    std::string value;
    if (row.given || !profile_get(kAppName, row.key, value, kWhole) || trimmed(value).empty()) continue;
    res.take(apply_retry_keyword(r, row.keyword, value));
  }
}

// 6. Profile defaults, only into empty fields: the protocol's server and
// proxy, the user, the stored password, TLS and passive mode (a keyword
// wins over the profile).
void profile_defaults(CommandRecord& r, const ProtocolDefaults& defaults, Resolution& res) {
  const Protocol op = defaults.protocol;
  if (op == Protocol::smtp) res.take(default_from_profile(r.mail_from, "MailFromAddress"));
  if (defaults.host_key) res.take(default_from_profile(r.host, defaults.host_key));
  if (op == Protocol::pop3) res.take(mail_user_from_profile(r));
  if (op == Protocol::ftp) res.take(default_from_profile(r.userid, "DefaultFtpUserid"));
  if (op == Protocol::ftp || op == Protocol::http) res.take(stored_password(r));
  if (defaults.proxy_host_key && r.proxy_host.empty() && proxy_is_active())
    res.take(default_from_profile(r.proxy_host, defaults.proxy_host_key));
  if (r.tls_mode == kTlsUnset) {
    std::string value;
    if (profile_get(kAppName, "TlsMode", value, kWhole) && !trimmed(value).empty()) {
      r.tls_mode = tls_mode_of(value);
      if (r.tls_mode == kTlsInvalid)
        res.take({format_text("The TLS value must be no, yes or implicit (%s).", value.c_str())});
    }
  }
  res.take(default_from_profile(r.ca_file, "CaCertFile"));
  if (op == Protocol::smtp || op == Protocol::pop3) {
    res.take(default_from_profile(r.token_command, "MailTokenCommand"));
    std::string value;
    if (r.auth_mechanism == kAuthUnset && profile_get(kAppName, "MailAuth", value, kWhole) &&
        !trimmed(value).empty()) {
      r.auth_mechanism = auth_mechanism_of(value);
      if (r.auth_mechanism == kAuthUnset)
        res.take({format_text("The AUTH value must be xoauth2, oauthbearer, plain, login or auto (%s).",
                              value.c_str())});
    }
  }
  retry_defaults(r, res);
  if (r.parallel == 0) {
    std::string value;
    if (profile_get(kAppName, "Parallel", value, kWhole) && !trimmed(value).empty())
      res.take(parse_parallel(value, r.parallel));
  }
  res.take(default_from_profile(r.cert_file, "ClientCertFile"));
  res.take(default_from_profile(r.key_file, "ClientKeyFile"));
  res.take(default_from_profile(r.socks_proxy, "SocksProxy"));
  if (op == Protocol::ftp && r.passive == kChoiceUnset) {
    std::string value;
    if (profile_get(kAppName, "FtpPassive", value, kWhole) && !trimmed(value).empty())
      r.passive = choice_of(value);
  }
  if ((op == Protocol::ftp || op == Protocol::http) && r.resume == kChoiceUnset) {
    std::string value;
    if (profile_get(kAppName, "Resume", value, kWhole) && !trimmed(value).empty()) r.resume = choice_of(value);
  }
  if (r.trace == kChoiceUnset) {
    std::string value;
    if (profile_get(kAppName, "Trace", value, kWhole) && !trimmed(value).empty()) r.trace = choice_of(value);
  }
}

// "host:port" (or "[v6]:port") gives the port when PORT does not; the port
// follows the TLS choice unless one was given (HTTP: the URL's scheme
// decides).
void host_ports(CommandRecord& r, const ProtocolDefaults& defaults, Resolution& res) {
  if (defaults.protocol == Protocol::http) return;
  std::string name;
  int port = 0;
  if (!split_host_and_port(r.host.view(), name, port)) {
    res.take({format_text("Invalid port (%s).", r.host.c_str())});
  } else if (port != 0) {
    r.host.set(name);
    if (!r.port_given) {
      r.port = port;
      r.port_given = 1;
    }
  }
  if (!split_host_and_port(r.proxy_host.view(), name, port)) {
    res.take({format_text("Invalid port (%s).", r.proxy_host.c_str())});
  } else if (port != 0) {
    r.proxy_host.set(name);
    r.proxy_port = port;
    res.bad_proxy_port.clear();
  }
  if (r.port_given) return;
  if (r.tls_mode == kTlsImplicit)
    r.port = defaults.implicit_tls_port;
  else if (r.tls_mode == kTlsYes)
    r.port = defaults.tls_port;
  else
    r.port = defaults.port;
}

// 7. The proxy words. The first refusal ends the command here (5).
int proxy_words(CommandRecord& r, Resolution& res, int result) {
  if (r.proxy_ignore_file.empty()) {
    res.take(default_from_profile(r.proxy_ignore_file, "ProxyServerIgnoreFile"));
  } else if (is_none(r.proxy_ignore_file.view())) {
    r.proxy_ignore_file.clear();
  }
  // "none" also keeps the environment's proxies away.
  if (is_none(r.proxy_host.view())) {
    r.proxy_host.clear();
    r.proxy_none = 1;
  }
  res.take(check_socks_proxy(r));
  if (res.refusal && result == 0) return refuse(res.refusal);
  if (r.proxy_port == 0 && !res.bad_proxy_port.empty()) {
    if (!r.proxy_host.empty() && result == 0)
      return refuse({format_text("Invalid port (%s).", res.bad_proxy_port.c_str())});
    r.proxy_port = res.default_proxy_port;
  }
  return 0;
}

// The password command, the user's or the one the profile keeps for this
// kind of server, gives the password unless PASSWORD did: run once, before
// anything connects, its output never shown. 0, or 5 after its message.
int password_from_command(CommandRecord& r, const ProtocolDefaults& defaults, std::string& output) {
  if (r.password_command.empty()) {
    const std::string key = std::string(defaults.service) + "PasswordCommand";
    if (Refusal refusal = default_from_profile(r.password_command, key)) return refuse(refusal);
  }
  if (r.password_command.empty() || r.password_given) return 0;
  return password_of_command(r.password_command.str(), r.password, output);
}

// The .netrc file fills what the user, the control file and the profile
// left open, for the host the command names: for HTTP the URL's host, and
// only for one URL (each record of a control file looks for its own).
int netrc_step(CommandRecord& r, const ProtocolDefaults& defaults) {
  std::string host = r.host.str();
  int port = r.port;
  if (defaults.protocol == Protocol::http) {
    Url url;
    if (r.record_count != 0 || parse_url(r.host_file.view(), url) != UrlParse::ok) return 0;
    host = url.host;
    port = url.port ? url.port : url.scheme == UrlScheme::https ? 443 : 80;
  }
  if (Refusal refusal = logins_from_netrc(r, host, port, defaults.protocol == Protocol::ftp)) return refuse(refusal);
  return 0;
}

// An encrypted client key needs its passphrase: the password command's
// output when there is one, else typed as a password is.
int key_passphrase_step(CommandRecord& r, const std::string& command_output) {
  const std::string key = r.key_file.empty() ? r.cert_file.str() : r.key_file.str();
  if (key.empty() || !r.key_passphrase.empty() || !key_file_is_encrypted(key)) return 0;
  if (!command_output.empty()) {
    if (r.key_passphrase.try_set(command_output)) return 0;
    return refuse(too_long("the key's passphrase", r.key_passphrase.limit));
  }
  return prompt(r.key_passphrase, "Please enter the passphrase of the key " + key + ":\n", Echo::hidden,
                "the key's passphrase");
}

// 8. Synchronisation without records takes its names from the directories.
void sync_names(CommandRecord& r) {
  if (r.record_count != 0 || !is_sync(r.operation)) return;
  if (!r.host_dir.empty() && r.host_file.missing()) {
    r.host_file.set(r.host_dir.view());
    r.host_dir.clear();
  }
  if (!r.local_dir.empty() && r.local_file.missing()) {
    r.local_file.set(r.local_dir.view());
    r.local_dir.clear();
  }
}

}  // namespace

int resolve_parameters(CommandRecord& r, const CommandDefaults& command, int argc, char** argv) {
  const ProtocolDefaults& defaults = *command.protocol;
  Resolution res;
  protocol_ports(r, defaults, res);

  // 2.-4. Keyword arguments, then the control file's keyword lines. What
  // the user gave is refused before anything connects or is written.
  if (Refusal refusal = apply_command_line_pairs(r, argc, argv)) return refuse(refusal);
  set_run_destination(r.message_file.view());
  normalise_path(r.control_file, kLocalForm);
  int result = control_file_prepass(r);
  if (result == kRefused) return result;
  set_run_destination(r.message_file.view());
  r.password_given = r.password.empty() ? 0 : 1;
  // Data for the console: nothing else may reach standard output.
  if (is_console_name(r.local_file.str())) reserve_stdout_for_data();

  if (int failed = host_url_step(r, defaults.protocol)) return failed;
  profile_defaults(r, defaults, res);
  host_ports(r, defaults, res);
  if (int refused = proxy_words(r, res, result)) return refused;
  sync_names(r);
  std::string command_output;
  if (result == 0)
    if (int failed = password_from_command(r, defaults, command_output)) return failed;
  if (result == 0) result = key_passphrase_step(r, command_output);
  if (!command_output.empty()) explicit_bzero(command_output.data(), command_output.size());
  if (result == 0)
    if (int failed = netrc_step(r, defaults)) return failed;

  // 9. Messages go to the console unless the user chose otherwise.
  if (r.message_file.empty()) r.message_file.set("cons");

  // 10. Whatever is still missing is asked for.
  if (result == 0)
    result = defaults.protocol == Protocol::smtp ? email_send_prompts(r) : other_prompts(r, command);

  // 11. Path forms.
  normalise_record_paths(r);
  return result;
}

}  // namespace brimlet
