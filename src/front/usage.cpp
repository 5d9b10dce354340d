/*
 * Builds the program's help text from tables and answers from the same tables which keywords a
 * subcommand accepts, so the printed help and that answer change together. The rows common to all
 * commands and the per-command blocks are function-local statics, created at first use and
 * read-only afterwards. For the help screen they are laid out in columns once and the finished
 * lines are kept. For a keyword query the same rows are filtered by command and subcommand, and
 * each remaining word is resolved through find_keyword. The closing notes and the two version
 * texts stand apart from the tables.
 */
#include "front/usage.h"

#include <algorithm>

#include "core/keywords.h"

namespace brimlet {

namespace {

// Synonyms always start at column 58.
constexpr std::size_t kSynonymColumn = 57;

// A table line: the label right-aligned so the item begins at column
// `width` + 1, then the item, then the synonyms from column 58.
std::string row(std::size_t width, std::string label, const std::string& item, const std::string& synonyms) {
  // Padding goes in front of the label: "FTP subcommands: " has 17 characters, so width 20 puts 3
  // blanks before it and the item starts at column 21. A label as long as the width or longer is
  // kept whole, and a longer one pushes its item to the right instead of being cut.
  std::string line = label.size() < width ? std::string(width - label.size(), ' ') + label : label;
  line += item;
  // A row without synonyms ends right after its item and so carries no trailing blanks.
  if (!synonyms.empty()) {
    // With 22 columns of label and a 33-character item such as SEPARATOR(DEF,unix,hex=##,string)
    // the line is 55 long and gets 2 blanks. A line already 57 or longer gets a single blank, so
    // item and synonyms never run together, at the price of the column alignment.
    if (line.size() < kSynonymColumn) line.resize(kSynonymColumn, ' ');
    else line += ' ';
    line += synonyms;
  }
  return line;
}

// One line of a command's block. `takes` names the subcommands that take
// the keywords the line shows (its item and the synonyms), blank-separated;
// "" all of the command's subcommands; nullptr a line that shows none (a
// subcommand, a note).
struct Line {
  // Printed text only; the keyword lookup never reads it. "" leaves the item under the one above,
  // indented by the full width.
  const char* label;
  // Up to the first "(" this is the word looked up as a keyword; what follows is for the reader.
  // It is "" on a row that merely continues the synonyms of the row above.
  const char* item;
  // Words separated by single blanks, "" for none, not nullptr, because it is converted to a
  // string. On rows with a non-null `takes` in a command's block each word is looked up as well as
  // printed.
  const char* synonyms;
  // nullptr and "" mean opposite things here: nullptr hides the row from keywords_taken, "" opens
  // it to every subcommand. Continuation rows use nullptr too, so their synonyms are printed but
  // not looked up.
  const char* takes;
};

// One command's section of the help. The width should be no smaller than the block's longest
// label, or that row's item falls out of line: "synchost/synclocal: " has 20 characters and just
// fits FTP's width of 20.
struct Block {
  const char* command;      // the command word
  const char* heading;      // the line before the block ("" for none)
  std::size_t width;        // items from column width + 1
  std::vector<Line> lines;
};

// An empty string rather than nullptr, since keywords_taken drops a row whose `takes` is null and
// then reads the first character to recognise this case.
constexpr const char* kAll = "";

// The keywords every command takes, under "Arguments for all commands:".
const std::vector<Line>& every_command() {
  // The first label is 28 characters long, the very width build() passes for these rows, so a
  // longer label here needs that number raised as well.
  static const std::vector<Line> lines = {
      {"Arguments for all commands: ", "MESSAGEFILE(filename)", "MESSAGES MSGS MF", kAll},
      {"", "TRACE(NO/yes)", "", kAll},
      {"", "RETRIES(0-100)", "RETRY", kAll},
      {"", "RETRYWAIT(seconds)", "RETRYDELAY", kAll},
      {"", "CONNECTTIMEOUT(seconds)", "CONNTIMEOUT", kAll},
      {"", "TIMEOUT(seconds)", "SILENCETIMEOUT", kAll},
      {"", "REPORT(filename/-)", "JSONREPORT", kAll},
      {"", "CHECKSUM(sha256/NO)", "DIGEST", kAll},
  };
  return lines;
}

// The order of blocks and rows is both the order on screen and the order of the keywords found.
// FTP has to stay first with an empty heading, because build() writes its "Commands: FTP" line
// itself. DEFINE's rows all carry nullptr: its items are words followed by plain values, not
// KEYWORD(value) arguments, so a query for DEFINE yields nothing from its block.
const std::vector<Block>& blocks() {
  // Shared lists for rows that apply to the same subcommands. A new transfer subcommand has to be
  // added here and also in the rows that spell out their own list.
  static const char* const kTransfers = "SEND SENDALL RETRIEVE RETRIEVEALL SYNCHRONIZEHOST SYNCHRONIZELOCAL";
  static const char* const kSync = "SYNCHRONIZEHOST SYNCHRONIZELOCAL";
  static const std::vector<Block> all = {
      {"FTP", "", 20,  // FTP: items from column 21
       {
           {"FTP subcommands: ", "SEND", "PUT", nullptr},
           {"", "SENDALL", "PUTALL", nullptr},
           {"", "RETRIEVE", "GET RETR", nullptr},
           {"", "RETRIEVEALL", "RETRALL GETALL", nullptr},
           {"", "LIST", "DIR", nullptr},
           {"", "DELETE", "DEL DELE ERASE", nullptr},
           {"", "SITECOMMAND", "SITECMD SITE SC", nullptr},
           {"", "RENAME", "REN RE", nullptr},
           {"", "SYNCHRONIZEHOST", "SYNCHOST SYNCH", nullptr},
           {"", "SYNCHRONIZELOCAL", "SYNCLOCAL SYNCL", nullptr},
           {"FTP arguments: ", "USERID(userid)", "USER U", kAll},
           {"", "PASSWORD(password)", "PASS PW", kAll},
           {"", "HOST(address)", "", kAll},
           {"", "PORT(number) [Default: 21, 990 implicit]", "", kAll},
           {"", "TYPE(BINARY/ascii)", "MODE", kTransfers},
           {"", "HOSTFILE(filename)", "HFILE HF",
            "SEND RETRIEVE RETRIEVEALL LIST DELETE SITECOMMAND RENAME SYNCHRONIZEHOST SYNCHRONIZELOCAL"},
           {"", "", "SOURCEFILE SFILE SF", nullptr},
           {"", "LOCALFILE(filename)", "LFILE LF PCFILE",
            "SEND SENDALL RETRIEVE LIST RENAME SYNCHRONIZEHOST SYNCHRONIZELOCAL"},
           {"", "", "PFILE PF TARGETFILE", nullptr},
           {"", "", "TFILE TF", nullptr},
           {"", "HOSTDIRECTORY(directory)", "HOSTDIR HDIR HD", kAll},
           {"", "LOCALDIRECTORY(directory)", "LOCALDIR LDIR LD",
            "SEND SENDALL RETRIEVE RETRIEVEALL LIST SYNCHRONIZEHOST SYNCHRONIZELOCAL"},
           {"", "CHANGEDIRECTORY(directory)", "CHANGEDIR CHDIR CD", kAll},
           {"sendall/synchost: ", "CASE(DRIVE/upper/lower)", "CS", "SENDALL SYNCHRONIZEHOST"},
           {"sendall/retrall: ", "SINCE(yyyymmddhhmmss)", "ASOF", "SENDALL RETRIEVEALL SYNCHRONIZEHOST SYNCHRONIZELOCAL"},
           {"synchost/synclocal: ", "HOST-LOCALTIMEDIFFERENCE(hh:mm)", "TIMEDIF HLTD TD", kSync},
           {"", "SITECOMMAND(command)", "SITECMD SITE SC",
            "SEND SENDALL RETRIEVE RETRIEVEALL LIST SITECOMMAND SYNCHRONIZEHOST SYNCHRONIZELOCAL"},
           {"", "PROXYHOST(address)", "PROXY PHOST PH", kAll},
           {"", "PROXYPORT(number) [Default: 21]", "PPORT PP", kAll},
           {"", "PROXYIGNOREFILE(filename)", "IGNOREFILE PIFILE", kAll},
           {"", "CONTROLFILE(filename)", "CFILE CF", kAll},
           {"", "PASSIVE(NO/yes)", "PASV", "SEND SENDALL RETRIEVE RETRIEVEALL LIST DELETE SYNCHRONIZEHOST SYNCHRONIZELOCAL"},
           {"synchost/synclocal: ", "RECURSIVE(NO/yes)", "R", kSync},
           {"synchost/synclocal: ", "MIRRORDELETE(NO/yes)", "", kSync},
           {"synchost/synclocal: ", "EXCLUDE(pattern)", "", kSync},
           {"synchost/synclocal: ", "DRYRUN(NO/yes)", "", kSync},
           {"", "KEEPTIME(YES/no)", "", kTransfers},
           {"", "RESUME(NO/yes)", "CONTINUE", kTransfers},
           {"", "PARALLEL(1-16) [Default: 1]", "", kAll},
           {"", "TLS(NO/yes/implicit)", "SSL SECURE", kAll},
           {"", "CACERT(filename)", "", kAll},
           {"", "TLSVERIFY(YES/no)", "", kAll},
           {"", "CERT(filename)", "CLIENTCERT", kAll},
           {"", "KEY(filename)", "CLIENTKEY", kAll},
           {"", "PASSWORDCOMMAND(command)", "PASSCMD PWCMD", kAll},
           {"", "NETRC(YES/no)", "", kAll},
           {"", "SOCKSPROXY(host:port/url)", "SOCKS", kAll},
       }},
      {"HTTP", "           HTTP <http subcommand> <arg1>...<argN>        WEB", 21,  // items from column 22
       {
           {"HTTP subcommands: ", "RETRIEVE", "GET RETR", nullptr},
           {"", "RETRIEVEHEADERS", "GETHEADERS GETHEAD GETHDR RETRHEAD RETRHDR", nullptr},
           {"HTTP arguments: ", "USERID(userid)", "USER U", kAll},
           {"", "PASSWORD(password)", "PASS PW", kAll},
           {"", "PORT(number) [Default: 80, https 443]", "", kAll},
           {"", "HOSTFILE(url)", "HFILE HF", kAll},
           {"", "", "SOURCEFILE SFILE SF", nullptr},
           {"", "LOCALFILE(filename)", "LFILE LF PCFILE", kAll},
           {"", "", "PFILE PF TARGETFILE", nullptr},
           {"", "", "TFILE TF", nullptr},
           {"", "LOCALDIRECTORY(directory)", "LOCALDIR LDIR LD", kAll},
           // Every keyword of the table has a line; PAUSE is HTTP's.
           {"", "PAUSE(milliseconds)", "WAIT STOP", kAll},
           {"", "KEEPTIME(YES/no)", "", kAll},
           {"", "RESUME(NO/yes)", "CONTINUE", kAll},
           {"", "IFNEWER(NO/yes)", "NEWER", kAll},
           {"", "PROXYHOST(address)", "PROXY PHOST PH", kAll},
           {"", "PROXYPORT(number) [Default: 80]", "PPORT PP", kAll},
           {"", "PROXYIGNOREFILE(filename)", "IGNOREFILE PIFILE", kAll},
           {"", "CONTROLFILE(filename)", "CFILE CF", kAll},
           {"", "PARALLEL(1-16) [Default: 1]", "", kAll},
           {"https: ", "CACERT(filename)", "", kAll},
           {"https: ", "TLSVERIFY(YES/no)", "", kAll},
           {"https: ", "CERT(filename)", "CLIENTCERT", kAll},
           {"https: ", "KEY(filename)", "CLIENTKEY", kAll},
           {"", "PASSWORDCOMMAND(command)", "PASSCMD PWCMD", kAll},
           {"", "NETRC(YES/no)", "", kAll},
           {"", "SOCKSPROXY(host:port/url)", "SOCKS", kAll},
       }},
      {"EMAIL", "           EMAIL <email subcommand> <arg1>...<argN>      NOTE", 22,  // items from column 23
       {
           {"EMAIL subcommands: ", "SEND", "", nullptr},
           {"", "MAILWAITING", "MAILWAIT MWAIT MW", nullptr},
           {"", "RETRIEVE", "GET RETR", nullptr},
           {"", "DELETE", "DELE DEL ERASE", nullptr},
           {"EMAIL arguments: ", "PORT(number) [Default: SMTP 25/POP3 110]", "", kAll},
           {"", "[TLS: SMTP 587/465, POP3 995]", "", nullptr},
           // SMTPSERVER names the host too.
           {"send: ", "HOST(address)", "SMTPSERVER SMTP SS", kAll},
           {"send: ", "FROM(address)", "F", "SEND"},
           {"send: ", "TO(address/filename)", "T", "SEND"},
           {"send: ", "SUBJECT(text)", "SUBJ SUB", "SEND"},
           {"send: ", "NOTETEXT(text/filename)", "TEXT BODY", "SEND"},
           {"send: ", "NOTEFILE(filename/-)", "TEXTFILE BODYFILE", "SEND"},
           {"send: ", "ATTACH(filename)", "ATTACHMENT ATT", "SEND"},
           {"send: ", "PARALLEL(1-16) [Default: 1]", "", "SEND"},
           {"send (AUTH): ", "USERID(userid)", "USER U", "SEND"},
           {"send (AUTH): ", "PASSWORD(password)", "PASS PW", "SEND"},
           {"retrieve/mwait/del: ", "USERID(userid)", "USER U", "MAILWAITING RETRIEVE DELETE"},
           {"retrieve/mwait/del: ", "PASSWORD(password)", "PASS PW", "MAILWAITING RETRIEVE DELETE"},
           // MAILWAITING with NEWONLY counts against a mail file too.
           {"retrieve: ", "LOCALFILE(filename)", "LFILE LF PCFILE", "RETRIEVE MAILWAITING"},
           {"", "", "PFILE PF TARGETFILE", nullptr},
           {"", "", "TFILE TF", nullptr},
           {"retrieve: ", "LOCALDIRECTORY(directory)", "LOCALDIR LDIR LD", "RETRIEVE MAILWAITING"},
           {"retrieve: ", "SEPARATOR(DEF,unix,hex=##,string)", "DIVIDER SEP DIV", "RETRIEVE"},
           {"retrieve: ", "HEADERS(y/N)", "HDR", "RETRIEVE"},
           {"retrieve: ", "DELETE(y/N)", "ERASE DEL DELE", "RETRIEVE"},
           {"retrieve: ", "REPLACE(y/N)", "REPL REP RE", "RETRIEVE"},
           {"retrieve/mwait: ", "NEWONLY(y/N)", "NEW", "RETRIEVE MAILWAITING"},
           {"retrieve: ", "MAXSIZE(bytes[k/M/G])", "", "RETRIEVE"},
           {"retrieve: ", "DELIVER(command)", "MDA", "RETRIEVE"},
           {"retrieve/delete: ", "MESSAGENUMBERS(msgX,msgY,...msgZ)", "MSGNUMS MN", "RETRIEVE DELETE"},
           {"", "", "NOTES NOTENUMBERS NN", nullptr},
           {"", "CONTROLFILE(filename)", "CFILE CF", kAll},
           {"", "TLS(NO/yes/implicit)", "SSL SECURE", kAll},
           {"", "CACERT(filename)", "", kAll},
           {"", "TLSVERIFY(YES/no)", "", kAll},
           {"", "CERT(filename)", "CLIENTCERT", kAll},
           {"", "KEY(filename)", "CLIENTKEY", kAll},
           {"", "PASSWORDCOMMAND(command)", "PASSCMD PWCMD", kAll},
           {"", "NETRC(YES/no)", "", kAll},
           {"", "SOCKSPROXY(host:port/url)", "SOCKS", kAll},
           {"", "AUTH(mechanism)", "AUTHMECH", kAll},
           {"", "[auto plain login xoauth2 oauthbearer]", "", nullptr},
           {"", "TOKENCOMMAND(command)", "TOKENCMD TOKEN", kAll},
       }},
      {"DEFINE", "           DEFINE <define subcommand> <arg1>...<argN>    STORE INI DEF", 23,  // from column 24
       {
           {"DEFINE subcommands: ", "DEFAULT_USERID userid", "DEF_USER DEFUSER DU", nullptr},
           {"", "PASSWORD userid password", "PW", nullptr},
           {"", "DEFAULT_MAILUSER address password", "DEF_MAIL MAILUSER DMU", nullptr},
           {"", "DEFAULT_MAILFROM address", "DEF_FROM FROM DF", nullptr},
           {"", "SMTP_SERVER server", "SERVER SMTP SS", nullptr},
           {"", "POP3_SERVER server", "POP3SERVER POP3 PS", nullptr},
           {"", "FTP_SERVER server", "FTPSERVER FTP FS", nullptr},
           {"", "FTPPROXY_SERVER server", "FPS", nullptr},
           {"", "HTTPPROXY_SERVER server", "HPS", nullptr},
           {"", "FTPPROXY_PORT number", "FPP", nullptr},
           {"", "HTTPPROXY_PORT number", "HPP", nullptr},
           {"", "PROXY_IGNORE_FILE filename", "IGNORE_FILE PIFILE", nullptr},
           {"", "PROXY on/off", "", nullptr},
           {"", "TLS no/yes/implicit", "SSL SECURE", nullptr},
           {"", "CACERT filename", "", nullptr},
           {"", "PASSIVE no/yes", "PASV", nullptr},
           {"", "AUTH mechanism", "AUTHMECH", nullptr},
           {"", "TOKENCOMMAND command", "TOKENCMD TOKEN", nullptr},
           {"", "RESUME no/yes", "CONTINUE", nullptr},
           {"", "PARALLEL number", "", nullptr},
           {"", "TRACE no/yes", "", nullptr},
           {"", "RETRIES number", "RETRY", nullptr},
           {"", "RETRYWAIT seconds", "RETRYDELAY", nullptr},
           {"", "CONNECTTIMEOUT seconds", "CONNTIMEOUT", nullptr},
           {"", "TIMEOUT seconds", "SILENCETIMEOUT", nullptr},
           {"", "CERT filename", "CLIENTCERT", nullptr},
           {"", "KEY filename", "CLIENTKEY", nullptr},
           {"", "SOCKSPROXY host:port/url", "SOCKS", nullptr},
           {"", "FTP_PASSWORDCOMMAND command", "FTPPWCMD", nullptr},
           {"", "HTTP_PASSWORDCOMMAND command", "HTTPPWCMD", nullptr},
           {"", "POP3_PASSWORDCOMMAND command", "POP3PWCMD", nullptr},
           {"", "SMTP_PASSWORDCOMMAND command", "SMTPPWCMD", nullptr},
           {"", "VARIABLE name value", "VAR", nullptr},
       }},
  };
  return all;
}

// Each element is one screen line without a line end; empty elements are the blank lines between
// sections.
std::vector<std::string> build() {
  std::vector<std::string> t = {
      "",
      "Syntax: BRIMLET <command> <subcommand> <arg1>...<argN>   Synonyms:",
      "",
  };
  for (const Line& l : every_command()) t.push_back(row(28, l.label, l.item, l.synonyms));
  t.emplace_back();
  // Stands in for the heading of the first block, which is why that block's own heading is empty.
  t.emplace_back("Commands: FTP <ftp subcommand> <arg1>...<argN>");
  for (const Block& b : blocks()) {
    // Tests the first character, so a block without a heading needs "" and must not hold nullptr.
    if (*b.heading) t.emplace_back(b.heading);
    for (const Line& l : b.lines) t.push_back(row(b.width, l.label, l.item, l.synonyms));
    // Follows the last block too, so the text ends with a blank line.
    t.emplace_back();
  }
  return t;
}

// Compares whole words, case-sensitively, because a plain substring search would find SEND inside
// SENDALL. For "SEND SENDALL" and the word SENDALL, the first piece is characters 0 to 3 and
// fails; the second starts at 5, finds no further blank, runs to the end at 12 and matches. An
// empty list gives false, so a caller that reads "" as "all" must test for it first.
bool names_word(std::string_view list, std::string_view word) {
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find(' ', pos);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(pos, end - pos) == word) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

// A literal of its own that does not follow BRIMLET_VERSION, so a change to one leaves the other
// as it was.
const char* ident_line() { return "Brimlet Version 1.0c"; }

// Assembled anew on each call, unlike the cached usage lines, because the last line contains the
// caller's path.
std::vector<std::string> usage_notes(const std::string& profile_path) {
  return {
      "Every KEYWORD(value) may also be written KEYWORD=value (no quotes needed).",
      "MESSAGEFILE(none) says only what failed, on standard error; MESSAGEFILE(quiet) nothing at all.",
      "brimlet --help, -h or -? shows this text; brimlet --version or -V the version.",
      "Profile: " + profile_path,
  };
}

// The caller gets a pointer to constant text and must not free it.
const char* version_text() { return BRIMLET_VERSION; }

// Returns the keywords in table order, each once, those common to all commands first. Both
// arguments must be spelled as in the tables, in capitals. An unknown command gets the common
// keywords alone; a known command with an unknown subcommand still gets the rows marked kAll.
std::vector<std::string_view> keywords_taken(std::string_view command, std::string_view subcommand) {
  std::vector<std::string_view> out;
  auto add = [&out](std::string_view word) {
    // Cuts the value part off: "PORT(number) [Default: 21, 990 implicit]" becomes PORT. A word
    // without "(", such as a synonym, passes whole, since find then returns npos and substr takes
    // everything.
    std::string_view keyword = find_keyword(word.substr(0, word.find('(')));
    // Words that find_keyword answers with an empty view are left out. The search through `out`
    // keeps one entry when several words of a row resolve to the same keyword.
    if (!keyword.empty() && std::find(out.begin(), out.end(), keyword) == out.end()) out.push_back(keyword);
  };
  // No check of `takes` is needed, as all of these rows are marked kAll.
  for (const Line& l : every_command()) add(l.item);
  for (const Block& b : blocks()) {
    // The argument is a string_view, so this compares the text and not the pointers.
    if (command != b.command) continue;
    for (const Line& l : b.lines) {
      // The null test must come first, since the next one dereferences the pointer. For FTP
      // SENDALL the USERID row passes through kAll and TYPE through its list, while HOSTFILE is
      // skipped because its list lacks SENDALL, and the PUTALL row because it has nullptr.
      if (!l.takes || (*l.takes && !names_word(l.takes, subcommand))) continue;
      add(l.item);
      // Synonyms go through the same lookup as the item, so a word that resolves to a different
      // keyword adds that one as well. An empty text skips the loop.
      std::string_view synonyms = l.synonyms;
      for (std::size_t pos = 0; pos < synonyms.size();) {
        std::size_t end = synonyms.find(' ', pos);
        if (end == std::string_view::npos) end = synonyms.size();
        add(synonyms.substr(pos, end - pos));
        pos = end + 1;
      }
    }
  }
  return out;
}

// Built on the first call and kept until the program ends, so the reference stays valid between
// calls and later calls cost nothing.
const std::vector<std::string>& usage_lines() {
  static const std::vector<std::string> lines = build();
  return lines;
}

}  // namespace brimlet
