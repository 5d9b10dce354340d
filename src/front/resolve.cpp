#include "front/resolve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "front/control_file.h"
#include "front/host_url.h"
#include "front/keywords.h"
#include "platform/console_keys.h"
#include "platform/program_paths.h"
#include "platform/temp_file.h"
#include "support/messages.h"
#include "support/profile.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {

// The profile texts that are only inspected fit the design's 83-byte buffer.
constexpr std::size_t kWorkBuffer = 83;

// The text typed at the console; removed at the latest when the process ends.
TempFile& typed_message() {
  static TempFile file;
  return file;
}

void show(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The key loop shared by answers and message text lines: no variable
// lookup, no closing line feed.
int read_keys(std::string& buffer, std::size_t capacity, int echo) {
  buffer.clear();
  const std::size_t limit = capacity > 0 ? capacity - 1 : 0;
  ConsoleKeys keys;
  while (buffer.size() < limit) {
    Key key = keys.next();
    switch (key.kind) {
      case KeyKind::enter:
        return 0;
      case KeyKind::escape:
      case KeyKind::end_of_input:
        return 2;
      case KeyKind::backspace:
        if (!buffer.empty()) {
          // A multi-byte character goes as a whole.
          while (buffer.size() > 1 && is_continuation(static_cast<unsigned char>(buffer.back())))
            buffer.pop_back();
          buffer.pop_back();
          show("\b \b");
        }
        break;
      case KeyKind::text:
        buffer.push_back(static_cast<char>(key.byte));
        if (echo) {
          show(std::string(1, static_cast<char>(key.byte)));
        } else if (!is_continuation(key.byte)) {
          show("*");
        }
        break;
      case KeyKind::other:
        break;
    }
  }
  return 0;
}

bool write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool names_regular_file(const std::string& name) {
  struct stat st {};
  return !name.empty() && ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

enum class Operation { email_send, pop3, http, ftp };

Operation operation_of(const CommandRecord& r) {
  if (r.op_email_send) return Operation::email_send;
  if (r.op_pop3) return Operation::pop3;
  if (r.op_http) return Operation::http;
  return Operation::ftp;
}

template <std::size_t N>
void default_from_profile(TextField<N>& field, std::string_view key) {
  if (!field.empty()) return;
  std::string value;
  if (profile_get(kAppName, key, value, N)) field.set(value);
}

bool proxy_is_active() {
  std::string value;
  profile_get(kAppName, "ProxyIsActive", value, kWorkBuffer - 1);
  return !equals_ignore_case(value, "off");
}

// The password stored for the record's user id, when none was given.
void stored_password(CommandRecord& r) {
  if (r.userid.empty() || !r.password.empty()) return;
  std::string value;
  if (profile_get(kPasswordApp, r.userid.view(), value, decltype(r.password)::capacity)) {
    unscramble_text(value);
    r.password.set(value);
  }
}

// A prompt text with the service name in place of its "%s".
std::string with_service(std::string_view text, const char* service) {
  std::string out(text);
  std::size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, service);
  return out;
}

bool is_none(std::string_view word) { return matches_any(word, {"none", "n"}) == 0; }

template <std::size_t N>
int prompt(TextField<N>& field, const std::string& text, int echo) {
  ConsoleKeys keys;  // no echo from the terminal once the text is out
  show(text);
  std::string answer;
  int rc = read_console_line(answer, N, echo);
  field.set(answer);
  return rc;
}

int email_send_prompts(CommandRecord& r) {
  int rc = 0;
  if (rc == 0 && r.host.empty()) rc = prompt(r.host, "Please enter your SMTP server address:\n", 1);
  if (rc == 0 && r.mail_from.empty()) rc = prompt(r.mail_from, "Please enter FROM address:\n", 1);
  if (rc == 0 && r.mail_to.empty() && r.record_count == 0)
    rc = prompt(r.mail_to, "Please enter TO address:\n", 1);
  if (rc == 0 && r.subject.empty()) rc = prompt(r.subject, "Please enter message subject:\n", 1);
  // A user id means SMTP AUTH: its password is stored, given or typed.
  if (rc == 0 && !r.userid.empty()) stored_password(r);
  if (rc == 0 && !r.userid.empty() && r.password.empty())
    rc = prompt(r.password, "Please enter your SMTP password:\n", 0);
  // NOTEFILE names the text's file: nothing to type.
  if (rc == 0 && r.note_text.empty() && r.note_file.empty()) {
    ConsoleKeys keys;
    show("Please enter your message text or text filename:\n");
    show("(When completed, type a line containing only a single period.)\n");
    std::string text;
    rc = read_message_text(text, decltype(r.note_text)::capacity, r.message_file.c_str());
    r.note_text.set(text);
  }
  return rc;
}

int other_prompts(CommandRecord& r, Operation op, const char* service) {
  const bool http = op == Operation::http;
  const bool pop3 = op == Operation::pop3;
  int rc = 0;
  if (rc == 0 && !http && r.host.empty())
    rc = prompt(r.host, with_service("Please enter the %s host address:\n", service), 1);
  if (rc == 0 && !http && r.userid.empty()) {
    rc = prompt(r.userid, with_service("Please enter your %s userid:\n", service), 1);
    // A password stored for the typed user id spares its prompt.
    if (rc == 0 && !pop3) stored_password(r);
  }
  if (rc == 0 && !r.userid.empty() && r.password.empty())
    rc = prompt(r.password, with_service("Please enter your %s password:\n", service), 0);
  if (rc == 0 && r.host_file.empty() && !r.op_send_all && !pop3 && r.record_count == 0) {
    std::string text;
    if (r.op_rename)
      text = with_service("Please enter the %s source file name:\n", service);
    else if (r.op_retrieve_all)
      text = "Please enter the host file description for the GETALL:\n";
    else if (r.op_sync_host)
      text = "Please enter the host directory to be synchronized:\n";
    else if (r.op_sync_local)
      text = "Please enter the host file description for the SYNCLOCAL:\n";
    else
      text = with_service("Please enter the %s host file name:\n", service);
    rc = prompt(r.host_file, text, 1);
  }
  if (rc == 0 && r.local_file.empty() && !r.op_retrieve_all && (!pop3 || r.op_email_retrieve) &&
      r.record_count == 0) {
    std::string text;
    if (r.op_rename)
      text = with_service("Please enter the %s target file name:\n", service);
    else if (r.op_email_retrieve)
      text = "Please enter the local file where mail is to be stored:\n";
    else if (r.op_send_all)
      text = "Please enter the local file description for the SENDALL:\n";
    else if (r.op_sync_local)
      text = "Please enter the local directory to be synchronized:\n";
    else if (r.op_sync_host)
      text = "Please enter the local file description for the SYNCHOST:\n";
    else
      text = "Please enter the local file name:\n";
    rc = prompt(r.local_file, text, 1);
  }
  if (rc == 0 && r.op_ftp_site && r.site_command.empty())
    rc = prompt(r.site_command, "Please enter the Site Command:\n", 1);
  if (rc == 0 && r.op_email_delete && r.message_numbers.empty())
    rc = prompt(r.message_numbers,
                "Please specify the messages to be deleted:\n(example: 1,3,5  or ALL)\n", 1);
  return rc;
}

}  // namespace

const std::string& typed_message_file() { return typed_message().path(); }
void remove_typed_message_file() { typed_message().remove(); }

int read_console_line(std::string& buffer, std::size_t capacity, int echo) {
  int rc = read_keys(buffer, capacity, echo);
  if (rc == 0 && !buffer.empty() && (buffer[0] == '&' || buffer[0] == '$') &&
      buffer.size() < 100 && capacity >= 2) {
    // A name that is no variable leaves the typed text as it was.
    std::string value;
    if (profile_get(kAppName, std::string_view(buffer).substr(1), value, capacity - 1))
      buffer = value;
  }
  show("\n");
  return rc;
}

int read_message_text(std::string& buffer, std::size_t capacity, const char* destination) {
  // A text line is taken whole, however long: splitting it would change the
  // message. Only the file name must fit the buffer.
  constexpr std::size_t kWholeLine = std::string::npos;
  std::string line;
  int rc = read_keys(line, kWholeLine, 1);
  if (rc != 0) {
    show("\n");
    return rc;
  }
  std::string as_path = line;
  normalise_path(as_path, kLocalForm);
  if (names_regular_file(line) || names_regular_file(as_path)) {
    buffer = variable_value(names_regular_file(line) ? line : as_path, capacity);
    show("\n");
    return 0;
  }
  TempFile& file = typed_message();
  file = TempFile::create_private("$$temp$$.not");
  const std::string shown_name = join_local(system_temp_dir(), "$$temp$$.not");
  if (!file.valid()) {
    write_message(destination, "Error opening local file (%s).", shown_name.c_str());
    return 77;
  }
  buffer = file.path();
  bool written = write_whole(file.fd(), line + "\n");
  show("\n");
  for (;;) {
    rc = read_keys(line, kWholeLine, 1);
    if (rc != 0 || line == ".") break;
    written = written && write_whole(file.fd(), line + "\n");
    show("\n");
  }
  show("\n");
  if (::fsync(file.fd()) != 0 && errno != EINVAL) written = false;
  file.close_fd();
  if (!written) {
    write_message(destination, "Error opening local file (%s).", file.path().c_str());
    return 77;
  }
  return rc;
}

int resolve_parameters(CommandRecord& r, int argc, char** argv) {
  // 1. Operation defaults.
  const Operation op = operation_of(r);
  const char* service = "FTP";
  const char* proxy_port_key = nullptr;
  switch (op) {
    case Operation::email_send:
      r.port = 25;
      break;
    case Operation::pop3:
      r.port = 110;
      r.proxy_port = 23;
      service = "POP3";
      proxy_port_key = "Pop3ProxyPort";
      break;
    case Operation::http:
      r.port = 80;
      r.proxy_port = 80;
      service = "HTTP";
      proxy_port_key = "HTTPProxyPort";
      break;
    case Operation::ftp:
      r.port = 21;
      r.proxy_port = 21;
      proxy_port_key = "FTPProxyPort";
      break;
  }
  if (proxy_port_key) {
    std::string value;
    if (profile_get(kAppName, proxy_port_key, value, kWorkBuffer)) r.proxy_port = decimal_int(value);
  }

  // 2.-4. Keyword arguments, then the control file's keyword lines.
  apply_command_line_pairs(r, argc, argv);
  normalise_path(r.control_file, kLocalForm);
  int result = control_file_prepass(r);

  // 5. A HOSTFILE written as a URL.
  if (op == Operation::ftp || op == Operation::pop3) split_host_url(r);

  // 6. Profile defaults, only into empty fields.
  switch (op) {
    case Operation::email_send:
      default_from_profile(r.mail_from, "MailFromAddress");
      default_from_profile(r.host, "SMTPMailAddress");
      break;
    case Operation::pop3: {
      default_from_profile(r.host, "POP3MailAddress");
      if (r.userid.empty()) {
        std::string entry;
        profile_get(kAppName, "DefaultPOP3Userid", entry, kWorkBuffer);
        std::size_t at = entry.find('@');
        if (at != std::string::npos) {
          assign_value(r.userid, std::string_view(entry).substr(0, at));
          std::string password = entry.substr(at + 1);
          unscramble_text(password);
          assign_value(r.password, password);
        }
      }
      if (r.proxy_host.empty() && proxy_is_active())
        default_from_profile(r.proxy_host, "Pop3ProxyServer");
      break;
    }
    case Operation::http:
    case Operation::ftp:
      if (op == Operation::ftp) {
        default_from_profile(r.host, "FTPServerAddress");
        default_from_profile(r.userid, "DefaultFtpUserid");
      }
      stored_password(r);
      if (r.proxy_host.empty() && proxy_is_active())
        default_from_profile(r.proxy_host,
                             op == Operation::http ? "HTTPProxyServer" : "FTPProxyServer");
      break;
  }

  // TLS: a keyword wins over the profile; the port follows the choice
  // unless one was given.
  if (r.tls_mode == kTlsUnset) {
    std::string value;
    if (profile_get(kAppName, "TlsMode", value, kWorkBuffer) && !trimmed(value).empty())
      r.tls_mode = tls_mode_of(value);
  }
  default_from_profile(r.ca_file, "CaCertFile");
  if (r.tls_mode == kTlsInvalid) {
    write_message(r.message_file.empty() ? "cons" : r.message_file.c_str(),
                  "The TLS value must be no, yes or implicit.");
    if (result == 0) result = 5;
  }
  if (!r.port_given) {
    const bool implicit = r.tls_mode == kTlsImplicit;
    switch (op) {
      case Operation::email_send:
        r.port = implicit ? 465 : r.tls_mode == kTlsYes ? 587 : 25;
        break;
      case Operation::pop3:
        r.port = implicit ? 995 : 110;
        break;
      case Operation::ftp:
        r.port = implicit ? 990 : 21;
        break;
      case Operation::http:
        break;  // the URL's scheme decides
    }
  }

  // 7. The proxy words.
  if (r.proxy_ignore_file.empty()) {
    default_from_profile(r.proxy_ignore_file, "ProxyServerIgnoreFile");
  } else if (is_none(r.proxy_ignore_file.view())) {
    r.proxy_ignore_file.clear();
  }
  if (is_none(r.proxy_host.view())) r.proxy_host.clear();

  // 8. Synchronisation without records takes its names from the directories.
  if (r.record_count == 0 && (r.op_sync_local || r.op_sync_host)) {
    if (!r.host_dir.empty() && r.host_file.empty()) {
      r.host_file.set(r.host_dir.view());
      r.host_dir.clear();
    }
    if (!r.local_dir.empty() && r.local_file.empty()) {
      r.local_file.set(r.local_dir.view());
      r.local_dir.clear();
    }
  }

  // 9. Messages go to the console unless the user chose otherwise.
  if (r.message_file.empty()) r.message_file.set("cons");

  // 10. Whatever is still missing is asked for.
  if (result == 0)
    result = op == Operation::email_send ? email_send_prompts(r) : other_prompts(r, op, service);

  // 11. Path forms.
  normalise_record_paths(r);
  return result;
}

}  // namespace brimlet
