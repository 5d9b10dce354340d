#pragma once
// Parameter resolution: fills the record from the protocol's defaults, the
// keyword arguments, the control file, the profile and finally the console.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/command_record.h"
#include "core/record_logins.h"
#include "support/messages.h"

namespace brimlet {

// What a command's protocol brings to parameter resolution: the name its
// prompts give the service, its ports, and the profile keys of its
// servers. The Handler rows hold them (app/entry.cpp).
struct ProtocolDefaults {
  Protocol protocol;
  const char* service;             // "FTP", "HTTP", "SMTP", "POP3"
  std::int32_t port;               // plain, and the port of TLS(no)
  std::int32_t tls_port;           // TLS(yes): after the greeting
  std::int32_t implicit_tls_port;  // TLS(implicit): from the first byte
  std::int32_t proxy_port;         // 0: the protocol takes no proxy port
  const char* proxy_port_key;      // the profile's proxy port, or none
  const char* host_key;            // the profile's server, or none
  const char* proxy_host_key;      // the profile's proxy server, or none
};

// A subcommand's defaults: its protocol's, and the prompts for the names it
// takes when the user gave none ("%s" the service; none: never asked).
struct CommandDefaults {
  const ProtocolDefaults* protocol;
  const char* host_file_prompt;
  const char* local_file_prompt;
};

// 0 when the record is complete, 20 when the control file cannot be read,
// 2 when a prompt was ended with Escape (or the input ended), 5 when a
// value the user gave (argument, control-file keyword line, profile value,
// answer) is refused, 112 for a HOSTFILE URL whose port is no port, 77 when
// the typed message text could not be stored. Refusals are said with
// say_text, before the message destination takes over.
int resolve_parameters(CommandRecord& record, const CommandDefaults& defaults, int argc, char** argv);

// The user id and password of a control-file record that logs on by
// itself (HTTP, EMAIL SEND, the POP3 commands), after its keywords are
// applied to its copy: the record's own USERID and PASSWORD, else the
// command's (keyword lines, command line, profile); a record whose user id
// is its own takes a PASSWORD of the command line or a keyword line, else
// the password the profile stores for that user. What is still missing is
// asked for when the record comes, once per user id in a run; the command's
// own user id and password are asked for only when a record needs them.
class PromptedLogins final : public RecordLogins {
 public:
  PromptedLogins(CommandRecord& main, const ProtocolDefaults& protocol) : main_(main), protocol_(protocol) {}
  // After a prompt was left, no later record is asked again.
  int complete(CommandRecord& copy, const std::string& rest) override;

 private:
  CommandRecord& main_;
  const ProtocolDefaults& protocol_;
  std::vector<std::pair<std::string, std::string>> typed_;  // user id, password
  int left_ = 0;
};
// One answer typed at the console into `buffer`, read to the end of its
// line. With `echo` what is typed is shown, without it a "*" for each
// character. An
// answer "&name" or "$name" naming a profile variable becomes its value.
// 0; 2 after Escape or at the end of input; 5 when the answer (or the
// variable's value) is longer than capacity - 1 bytes.
enum class Echo { hidden, shown };
int read_console_line(std::string& buffer, std::size_t capacity, Echo echo);

// A mail text typed at the console: a first line naming an existing file
// puts that name in `buffer`; otherwise the lines up to one holding only "."
// (each taken whole) go into a private temporary file whose name `buffer`
// receives. 0, 2 after Escape, 5 when the file name is longer than
// capacity - 1, or 77 with "Error opening local file (%s)." when the file
// cannot be created.
int read_message_text(std::string& buffer, std::size_t capacity, const Reporter& destination);

// The temporary message text file this run created ("" when none). The
// EMAIL SEND handler removes exactly this file after the send; it is also
// removed when the process ends normally.
const std::string& typed_message_file();
void remove_typed_message_file();

}  // namespace brimlet
