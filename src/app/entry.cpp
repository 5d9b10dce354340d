#include "app/entry.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/dates.h"
#include "core/exit_status.h"
#include "net/bulk_path.h"
#include "support/trace.h"
#include "core/keywords.h"
#include "front/command_line.h"
#include "front/define.h"
#include "front/resolve.h"
#include "front/usage.h"
#include "ftp/ftp_drivers.h"
#include "http/http_retrieve.h"
#include "net/limits.h"
#include "platform/exit_code.h"
#include "platform/find_file.h"
#include "platform/link_rule.h"
#include "platform/process_setup.h"
#include "platform/program_paths.h"
#include "platform/text_file.h"
#include "pop3/pop3_drivers.h"
#include "smtp/smtp.h"
#include "support/console_text.h"
#include "support/messages.h"
#include "support/profile.h"
#include "support/report.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {

// Command and subcommand words hold at most 99 characters.
constexpr std::size_t kWordLimit = 99;

void say(const char* text) { say_text(text); }

// What each protocol brings: the service its prompts name, its ports
// (plain, TLS(yes), TLS(implicit), the proxy's) and the profile keys of its
// servers.
constexpr ProtocolDefaults kFtp{Protocol::ftp, "FTP", 21, 21, 990, 21, "FTPProxyPort", "FTPServerAddress",
                                "FTPProxyServer"};
// HTTP's port follows the URL's scheme.
constexpr ProtocolDefaults kHttp{Protocol::http, "HTTP", 80, 80, 80, 80, "HTTPProxyPort", nullptr,
                                 "HTTPProxyServer"};
// TLS(yes) submits on 587 (RFC 6409), TLS(implicit) on 465 (RFC 8314).
constexpr ProtocolDefaults kSmtp{Protocol::smtp, "SMTP", 25, 587, 465, 0, nullptr, "SMTPMailAddress", nullptr};
constexpr ProtocolDefaults kPop3{Protocol::pop3, "POP3", 110, 110, 995, 23, "Pop3ProxyPort", "POP3MailAddress",
                                 "Pop3ProxyServer"};

// The prompts for the names a subcommand takes.
constexpr const char* kHostFilePrompt = "Please enter the %s host file name:\n";
constexpr const char* kLocalFilePrompt = "Please enter the local file name:\n";

// One subcommand: its operation, defaults and presets, the optional steps
// around its driver, and whether its result is a count of messages.
struct Handler {
  std::initializer_list<std::string_view> names;  // the subcommand, then synonyms
  Operation operation;
  CommandDefaults defaults;
  void (*setup)(CommandRecord&);  // the presets of the operation's fields
  int (*before)(CommandRecord&);
  Result (*driver)(CommandRecord&, const Reporter&);
  void (*after)(CommandRecord&);
  bool is_count;
};

int since_step(CommandRecord& r) { return r.since.empty() ? 0 : normalise_since(r); }

int list_step(CommandRecord& r) {
  if (r.host_file == ".") r.host_file.clear();
  return 0;
}

// The typed message text is this run's own file: only it is removed.
void typed_text_step(CommandRecord&) { remove_typed_message_file(); }

Result result_of(int code) { return {code}; }
Result result_of(Result result) { return result; }

// A driver as the table calls it.
template <int (*Driver)(CommandRecord&, const Reporter&)>
Result run(CommandRecord& r, const Reporter& report) {
  return result_of(Driver(r, report));
}

// A driver whose control-file records log on by themselves, given the
// front end's prompts for what a record still lacks.
template <auto Driver, const ProtocolDefaults* Protocol>
Result with_prompted_logins(CommandRecord& r, const Reporter& report) {
  PromptedLogins logins(r, *Protocol);
  return result_of(Driver(r, logins, report));
}

void no_presets(CommandRecord&) {}

// "*" names a file after its other side; an operation's default name is
// one the user need not give (every file, the current directory).
const Handler kFtpHandlers[] = {
    {{"SEND", "PUT"}, Operation::ftp_send, {&kFtp, kHostFilePrompt, kLocalFilePrompt},
     [](CommandRecord& r) { r.host_file.set("*"); }, nullptr, run<run_ftp_send>, nullptr, false},
    {{"SENDALL", "PUTALL"}, Operation::ftp_send_all,
     {&kFtp, nullptr, "Please enter the local file description for the SENDALL:\n"},
     [](CommandRecord& r) { r.local_file.set("*"); }, since_step, run<run_ftp_send_all>, nullptr, false},
    {{"RETRIEVE", "GET", "RETR"}, Operation::ftp_retrieve, {&kFtp, kHostFilePrompt, kLocalFilePrompt},
     [](CommandRecord& r) { r.local_file.set("*"); }, nullptr, run<run_ftp_retrieve>, nullptr, false},
    {{"RETRIEVEALL", "RETRALL", "GETALL"}, Operation::ftp_retrieve_all,
     {&kFtp, "Please enter the host file description for the GETALL:\n", nullptr},
     [](CommandRecord& r) { r.host_file.set_default(); }, since_step, run<run_ftp_retrieve_all>, nullptr, false},
    {{"LIST", "DIR"}, Operation::ftp_list, {&kFtp, kHostFilePrompt, kLocalFilePrompt}, no_presets, list_step,
     run<run_ftp_retrieve>, nullptr, false},
    {{"DELETE", "DEL", "DELE", "ERASE"}, Operation::ftp_delete, {&kFtp, kHostFilePrompt, kLocalFilePrompt},
     [](CommandRecord& r) { r.local_file.set("*"); }, nullptr, run<run_ftp_delete>, nullptr, false},
    {{"SITECOMMAND", "SITECMD", "SITE", "SC"}, Operation::ftp_site, {&kFtp, kHostFilePrompt, kLocalFilePrompt},
     [](CommandRecord& r) { r.local_file.set("*"); }, nullptr, run<run_ftp_site_command>, nullptr, false},
    {{"RENAME", "REN", "RE"}, Operation::ftp_rename,
     {&kFtp, "Please enter the %s source file name:\n", "Please enter the %s target file name:\n"}, no_presets,
     nullptr, run<run_ftp_rename>, nullptr, false},
    {{"SYNCHRONIZEHOST", "SYNCHOST", "SYNCH"}, Operation::ftp_sync_host,
     {&kFtp, "Please enter the host directory to be synchronized:\n",
      "Please enter the local file description for the SYNCHOST:\n"},
     [](CommandRecord& r) {
       r.host_file.set_default();
       r.local_file.set("*");
     },
     nullptr, run<run_ftp_sync_host>, nullptr, false},
    {{"SYNCHRONIZELOCAL", "SYNCLOCAL", "SYNCL"}, Operation::ftp_sync_local,
     {&kFtp, "Please enter the host file description for the SYNCLOCAL:\n",
      "Please enter the local directory to be synchronized:\n"},
     [](CommandRecord& r) {
       r.local_file.set_default();
       r.host_file.set_default();
     },
     nullptr, run<run_ftp_sync_local>, nullptr, false},
};

const Handler kHttpHandlers[] = {
    {{"RETRIEVE", "GET", "RETR"}, Operation::http_retrieve, {&kHttp, kHostFilePrompt, kLocalFilePrompt},
     no_presets, nullptr, with_prompted_logins<http_retrieve, &kHttp>, nullptr, false},
    {{"RETRIEVEHEADERS", "GETHEADERS", "GETHEAD", "GETHDR", "RETRHEAD", "RETRHDR"}, Operation::http_headers,
     {&kHttp, kHostFilePrompt, kLocalFilePrompt}, no_presets, nullptr, with_prompted_logins<http_retrieve, &kHttp>,
     nullptr, false},
};

// SEND asks for its own values (the addresses, the subject, the text).
const Handler kEmailHandlers[] = {
    {{"SEND"}, Operation::email_send, {&kSmtp, nullptr, nullptr}, no_presets, nullptr,
     with_prompted_logins<email_send, &kSmtp>, typed_text_step, false},
    {{"MAILWAITING", "MAILWAIT", "MWAIT", "MW"}, Operation::mail_waiting, {&kPop3, nullptr, nullptr}, no_presets,
     nullptr, with_prompted_logins<mail_waiting, &kPop3>, nullptr, true},
    {{"RETRIEVE", "GET", "RETR"}, Operation::email_retrieve,
     {&kPop3, nullptr, "Please enter the local file where mail is to be stored:\n"}, no_presets, nullptr,
     with_prompted_logins<email_retrieve, &kPop3>, nullptr, true},
    {{"DELETE", "DELE", "DEL", "ERASE"}, Operation::email_delete, {&kPop3, nullptr, nullptr}, no_presets, nullptr,
     with_prompted_logins<email_delete, &kPop3>, nullptr, false},
};

struct Dispatch {
  CommandRecord record{};
  std::string command_word;
  std::string subcommand_word;
  bool result_is_count = false;
};

// The profile gives every command its defaults and passwords: one that
// another user's link points elsewhere is not read. 0 or 77.
int check_profile() {
  WalkedPath walked;
  if (walk_local_path(profile_path(), walked) != kLinkRefused) return 0;
  say_format("%s", refused_link_message().c_str());
  return kLocalFile;
}

// The run's report (REPORT, or CHECKSUM alone), opened before anything
// connects. 0, or 77 after its refusal.
int open_report(const CommandRecord& r, const char* command, const Handler& h,
                std::shared_ptr<ReportFile>& report) {
  if (r.report_file.empty() && !r.checksum) return 0;
  std::string words = std::string(command) + " " + std::string(*h.names.begin());
  to_lower_ascii(words);
  if (r.report_file.empty()) {
    report = ReportFile::checksum_only(words);
    return 0;
  }
  const int err = ReportFile::open(r.report_file.str(), words, r.checksum != 0, report);
  if (err == 0) return 0;
  if (err == kLinkRefused)
    say_format("%s\n", refused_link_message().c_str());
  else
    say_format("Error opening the report file (%s): %s.\n", r.report_file.c_str(), std::strerror(err));
  return kLocalFile;
}

Result run_handler(const Handler& h, const char* command, Dispatch& d, int argc, char** argv) {
  CommandRecord& r = d.record;
  r.operation = h.operation;
  h.setup(r);
  Result result{check_profile()};
  if (!result.failed()) result.code = resolve_parameters(r, h.defaults, argc, argv);
  if (!result.failed()) result.code = check_message_file(r.message_file.view());
  if (!result.failed() && h.before) result.code = h.before(r);
  // CONNECTTIMEOUT and TIMEOUT hold for every connection of the run.
  set_wait_overrides(r.connect_timeout_ms, r.silence_timeout_ms);
  std::shared_ptr<ReportFile> report;
  if (!result.failed()) result.code = open_report(r, command, h, report);
  // Every message of the run goes through this one reporter, made once the
  // destination is known.
  set_tracing(r.trace == kChoiceYes);
  if (!result.failed()) result = h.driver(r, Reporter(r.message_file.view(), report));
  trace_copy_counts();
  if (h.after) h.after(r);
  d.result_is_count = h.is_count;
  return result;
}

template <std::size_t N>
Result dispatch_subcommand(const Handler (&table)[N], const char* command, Dispatch& d, int argc,
                           char** argv) {
  if (d.subcommand_word.empty() && argc <= 2) {
    say("More arguments are required.\n");
    return {kRefused};
  }
  const std::string subcommand = d.subcommand_word.empty() ? argv[2] : d.subcommand_word;
  for (const Handler& h : table)
    if (equals_any_ignore_case(subcommand, h.names)) return run_handler(h, command, d, argc, argv);
  say_format("%s command \"%s\" is not valid", command, subcommand.c_str());
  return {kUnknownCommand};
}

const std::initializer_list<std::string_view> kFtpWords = {"FTP"};
const std::initializer_list<std::string_view> kDefineWords = {"DEFINE", "DEF", "STORE", "INI"};
const std::initializer_list<std::string_view> kHttpWords = {"HTTP", "WEB"};
const std::initializer_list<std::string_view> kEmailWords = {"EMAIL", "NOTE"};

template <std::size_t N>
std::vector<std::vector<std::string_view>> names_of(const Handler (&table)[N]) {
  std::vector<std::vector<std::string_view>> rows;
  for (const Handler& h : table) rows.emplace_back(h.names.begin(), h.names.end());
  return rows;
}

}  // namespace

CommandDefaults command_defaults(Operation operation) {
  for (const Handler& h : kFtpHandlers)
    if (h.operation == operation) return h.defaults;
  for (const Handler& h : kHttpHandlers)
    if (h.operation == operation) return h.defaults;
  for (const Handler& h : kEmailHandlers)
    if (h.operation == operation) return h.defaults;
  // A record nobody set reads as a plain FTP command.
  return kFtpHandlers[0].defaults;
}

std::vector<CommandWords> command_words() {
  return {
      {{kFtpWords.begin(), kFtpWords.end()}, names_of(kFtpHandlers)},
      {{kHttpWords.begin(), kHttpWords.end()}, names_of(kHttpHandlers)},
      {{kEmailWords.begin(), kEmailWords.end()}, names_of(kEmailHandlers)},
      {{kDefineWords.begin(), kDefineWords.end()}, define_subcommands()},
  };
}

bool is_command_word(std::string_view word) {
  if (word == "?") return true;
  for (const auto* words : {&kFtpWords, &kDefineWords, &kHttpWords, &kEmailWords})
    if (equals_any_ignore_case(word, *words)) return true;
  return false;
}

void read_job_file(const std::string& file_name, std::string& command_word,
                   std::string& subcommand_word) {
  TextReader reader(file_name);
  std::string line;
  if (!reader.is_open() || !reader.next(line)) return;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    std::size_t open = line.find('(', pos);
    if (open == std::string::npos) break;
    std::string key = line.substr(pos, open - pos);
    std::size_t start = open + 1;
    std::size_t end = line.find(')', start);
    if (end == std::string::npos) end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    std::string value = line.substr(start, end - start);
    trim_text(key);
    trim_text(value);
    if (value.size() > kWordLimit) value.resize(kWordLimit);
    if (equals_any_ignore_case(key, {"command", "cmd"}))
      command_word = value;
    else if (equals_any_ignore_case(key, {"subcommand", "scmd", "sub"}))
      subcommand_word = value;
    pos = end + 1;
  }
}

namespace {

Result dispatch(Dispatch& d, int argc, char** argv) {
  // What is said before the arguments are applied follows the destination
  // they name, so a quiet run stays quiet from the start.
  set_run_destination(command_line_message_file(argc, argv));
  const std::string first = argv[1];
  // A file named like a command word is not a job file: "ftp" in the
  // current directory must not turn "brimlet ftp ..." into something else.
  if (!is_command_word(first) && file_exists(first)) {
    const TextReader job(first);
    if (job.link_refused()) {
      say_format("%s", refused_link_message().c_str());
      return {kLocalFile};
    }
    if (job.not_text()) {
      say_format("Error reading control file (%s): not a text file.", first.c_str());
      return {kControlFileUnreadable};
    }
    read_job_file(first, d.command_word, d.subcommand_word);
    if (Refusal refusal = assign_value(d.record.control_file, first, "CONTROLFILE")) {
      say_text(refusal.message);
      return {kRefused};
    }
  } else {
    d.command_word = first.substr(0, kWordLimit);
  }
  const std::string& word = d.command_word;
  if (equals_any_ignore_case(word, kFtpWords)) return dispatch_subcommand(kFtpHandlers, "FTP", d, argc, argv);
  if (equals_any_ignore_case(word, kDefineWords)) {
    if (int refused = check_profile()) return {refused};
    return {run_define(argc, argv)};
  }
  if (equals_any_ignore_case(word, kHttpWords))
    return dispatch_subcommand(kHttpHandlers, "HTTP", d, argc, argv);
  if (equals_any_ignore_case(word, kEmailWords))
    return dispatch_subcommand(kEmailHandlers, "EMAIL", d, argc, argv);
  say_format("Command argument \"%s\" is not valid.", argv[1]);
  return {kUnknownCommand};
}

bool is_help_flag(std::string_view word) {
  return word == "?" || word == "--help" || word == "-h" || word == "-?";
}

}  // namespace

int program_entry(int argc, char** argv) {
  prepare_process();
  set_program_directory(find_program_directory(argc > 0 ? argv[0] : nullptr));
  set_profile_path(choose_profile_path(program_directory()));
  const std::string_view first = argc >= 2 ? argv[1] : "?";
  if (first == "--version" || first == "-V") {
    std::printf("brimlet %s\n", version_text());
    return 0;
  }
  if (!is_help_flag(first)) {
    Dispatch d;
    const Result result = dispatch(d, argc, argv);
    // The closing line feed ends the dispatch's messages on the console
    // (standard error when standard output is data); a quiet run, or one
    // whose messages go to a file, ends only a line it left open.
    flush_held_progress();
    if (run_is_quiet() || run_destination_is_file()) {
      if (said_line_open()) say("\n");
    } else {
      say("\n");
    }
    std::fflush(stdout);
    return exit_status(result, d.result_is_count);
  }
  std::printf("%s\n", ident_line());
  for (const std::string& line : usage_lines()) std::printf("%s\n", line.c_str());
  for (const std::string& line : usage_notes(profile_path())) std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace brimlet
