#include "front/usage.h"

namespace brimlet {

namespace {

// Synonyms always start at column 58.
constexpr std::size_t kSynonymColumn = 57;

// A table line: the label right-aligned so the item begins at column
// `width` + 1, then the item, then the synonyms from column 58.
std::string row(std::size_t width, std::string label, const std::string& item,
                const std::string& synonyms = "") {
  std::string line = label.size() < width ? std::string(width - label.size(), ' ') + label : label;
  line += item;
  if (!synonyms.empty()) {
    if (line.size() < kSynonymColumn) line.resize(kSynonymColumn, ' ');
    else line += ' ';
    line += synonyms;
  }
  return line;
}

std::vector<std::string> build() {
  std::vector<std::string> t = {
      "",
      "Syntax: BRIMLET <command> <subcommand> <arg1>...<argN>   Synonyms:",
      "",
      "Arguments for all commands: MESSAGEFILE(filename)        MESSAGES MSGS MF",
      "",
      "Commands: FTP <ftp subcommand> <arg1>...<argN>",
  };
  auto add = [&t](std::string line) { t.push_back(std::move(line)); };

  constexpr std::size_t F = 20;  // FTP: items from column 21
  add(row(F, "FTP subcommands: ", "SEND", "PUT"));
  add(row(F, "", "SENDALL", "PUTALL"));
  add(row(F, "", "RETRIEVE", "GET RETR"));
  add(row(F, "", "RETRIEVEALL", "RETRALL GETALL"));
  add(row(F, "", "LIST", "DIR"));
  add(row(F, "", "DELETE", "DEL DELE ERASE"));
  add(row(F, "", "SITECOMMAND", "SITECMD SITE SC"));
  add(row(F, "", "RENAME", "REN RE"));
  add(row(F, "", "SYNCHRONIZEHOST", "SYNCHOST SYNCH"));
  add(row(F, "", "SYNCHRONIZELOCAL", "SYNCLOCAL SYNCL"));
  add(row(F, "FTP arguments: ", "USERID(userid)", "USER U"));
  add(row(F, "", "PASSWORD(password)", "PASS PW"));
  add(row(F, "", "HOST(address)"));
  add(row(F, "", "PORT(number) [Default: 21, 990 implicit]"));
  add(row(F, "", "TYPE(BINARY/ascii)", "MODE"));
  add(row(F, "", "HOSTFILE(filename)", "HFILE HF"));
  add(row(F, "", "", "SOURCEFILE SFILE SF"));
  add(row(F, "", "LOCALFILE(filename)", "LFILE LF PCFILE"));
  add(row(F, "", "", "PFILE PF TARGETFILE"));
  add(row(F, "", "", "TFILE TF"));
  add(row(F, "", "HOSTDIRECTORY(directory)", "HOSTDIR HDIR HD"));
  add(row(F, "", "LOCALDIRECTORY(directory)", "LOCALDIR LDIR LD"));
  add(row(F, "", "CHANGEDIRECTORY(directory)", "CHANGEDIR CHDIR CD"));
  add(row(F, "sendall/synchost: ", "CASE(DRIVE/upper/lower)", "CS"));
  add(row(F, "sendall/retrall: ", "SINCE(yyyymmddhhmmss)", "ASOF"));
  add(row(F, "synchost/synclocal: ", "HOST-LOCALTIMEDIFFERENCE(hh:mm)", "TIMEDIF HLTD TD"));
  add(row(F, "", "SITECOMMAND(command)", "SITECMD SITE SC"));
  add(row(F, "", "PROXYHOST(address)", "PHOST PH"));
  add(row(F, "", "PROXYPORT(number) [Default: 21]", "PPORT PP"));
  add(row(F, "", "PROXYIGNOREFILE(filename)", "IGNOREFILE PIFILE"));
  add(row(F, "", "CONTROLFILE(filename)", "CFILE CF"));
  add(row(F, "", "PASSIVE(NO/yes)", "PASV"));
  add(row(F, "synchost/synclocal: ", "RECURSIVE(NO/yes)", "R"));
  add(row(F, "", "TLS(NO/yes/implicit)", "SSL SECURE"));
  add(row(F, "", "CACERT(filename)"));
  add(row(F, "", "TLSVERIFY(YES/no)"));
  add("");

  constexpr std::size_t H = 21;  // HTTP: items from column 22
  add("           HTTP <http subcommand> <arg1>...<argN>        WEB");
  add(row(H, "HTTP subcommands: ", "RETRIEVE", "GET RETR"));
  add(row(H, "", "RETRIEVEHEADERS", "GETHEADERS GETHEAD GETHDR RETRHEAD RETRHDR"));
  add(row(H, "HTTP arguments: ", "USERID(userid)", "USER U"));
  add(row(H, "", "PASSWORD(password)", "PASS PW"));
  add(row(H, "", "PORT(number) [Default: 80, https 443]"));
  add(row(H, "", "HOSTFILE(url)", "HFILE HF"));
  add(row(H, "", "", "SOURCEFILE SFILE SF"));
  add(row(H, "", "LOCALFILE(filename)", "LFILE LF PCFILE"));
  add(row(H, "", "", "PFILE PF TARGETFILE"));
  add(row(H, "", "", "TFILE TF"));
  add(row(H, "", "LOCALDIRECTORY(directory)", "LOCALDIR LDIR LD"));
  // Every keyword of the table has a line; PAUSE is HTTP's.
  add(row(H, "", "PAUSE(milliseconds)", "WAIT STOP"));
  add(row(H, "", "PROXYHOST(address)", "PHOST PH"));
  add(row(H, "", "PROXYPORT(number) [Default: 80]", "PPORT PP"));
  add(row(H, "", "PROXYIGNOREFILE(filename)", "IGNOREFILE PIFILE"));
  add(row(H, "", "CONTROLFILE(filename)", "CFILE CF"));
  add(row(H, "https: ", "CACERT(filename)"));
  add(row(H, "https: ", "TLSVERIFY(YES/no)"));
  add("");

  constexpr std::size_t E = 22;  // EMAIL: items from column 23
  add("           EMAIL <email subcommand> <arg1>...<argN>      NOTE");
  add(row(E, "EMAIL subcommands: ", "SEND"));
  add(row(E, "", "MAILWAITING", "MAILWAIT MWAIT MW"));
  add(row(E, "", "RETRIEVE", "GET RETR"));
  add(row(E, "", "DELETE", "DELE DEL ERASE"));
  add(row(E, "EMAIL arguments: ", "PORT(number) [Default: SMTP 25/POP3 110]"));
  add(row(E, "", "[TLS: SMTP 587/465, POP3 995]"));
  add(row(E, "send: ", "HOST(address)", "SMTPSERVER SMTP SS"));
  add(row(E, "send: ", "FROM(address)", "F"));
  add(row(E, "send: ", "TO(address/filename)", "T"));
  add(row(E, "send: ", "SUBJECT(text)", "SUBJ SUB"));
  add(row(E, "send: ", "NOTETEXT(text/filename)", "TEXT BODY"));
  add(row(E, "send: ", "NOTEFILE(filename)", "TEXTFILE BODYFILE"));
  add(row(E, "send (AUTH): ", "USERID(userid)", "USER U"));
  add(row(E, "send (AUTH): ", "PASSWORD(password)", "PASS PW"));
  add(row(E, "retrieve/mwait/del: ", "USERID(userid)", "USER U"));
  add(row(E, "retrieve/mwait/del: ", "PASSWORD(password)", "PASS PW"));
  add(row(E, "retrieve: ", "LOCALFILE(filename)", "LFILE LF PCFILE"));
  add(row(E, "", "", "PFILE PF TARGETFILE"));
  add(row(E, "", "", "TFILE TF"));
  add(row(E, "retrieve: ", "LOCALDIRECTORY(directory)", "LOCALDIR LDIR LD"));
  add(row(E, "retrieve: ", "SEPARATOR(DEF,unix,hex=##,string)", "DIVIDER SEP DIV"));
  add(row(E, "retrieve: ", "HEADERS(y/N)", "HDR"));
  add(row(E, "retrieve: ", "DELETE(y/N)", "ERASE DEL DELE"));
  add(row(E, "retrieve: ", "REPLACE(y/N)", "REPL REP RE"));
  add(row(E, "retrieve/mwait: ", "NEWONLY(y/N)", "NEW"));
  add(row(E, "retrieve: ", "MAXSIZE(bytes[k/M/G])"));
  add(row(E, "retrieve/delete: ", "MESSAGENUMBERS(msgX,msgY,...msgZ)", "MSGNUMS MN"));
  add(row(E, "", "", "NOTES NOTENUMBERS NN"));
  add(row(E, "", "CONTROLFILE(filename)", "CFILE CF"));
  add(row(E, "", "TLS(NO/yes/implicit)", "SSL SECURE"));
  add(row(E, "", "CACERT(filename)"));
  add(row(E, "", "TLSVERIFY(YES/no)"));
  add("");

  constexpr std::size_t D = 23;  // DEFINE: items from column 24
  add("           DEFINE <define subcommand> <arg1>...<argN>    STORE INI DEF");
  add(row(D, "DEFINE subcommands: ", "DEFAULT_USERID userid", "DEF_USER DEFUSER DU"));
  add(row(D, "", "PASSWORD userid password", "PW"));
  add(row(D, "", "DEFAULT_MAILUSER address password", "DEF_MAIL MAILUSER DMU"));
  add(row(D, "", "DEFAULT_MAILFROM address", "DEF_FROM FROM DF"));
  add(row(D, "", "SMTP_SERVER server", "SERVER SMTP SS"));
  add(row(D, "", "POP3_SERVER server", "POP3SERVER POP3 PS"));
  add(row(D, "", "FTP_SERVER server", "FTPSERVER FTP FS"));
  add(row(D, "", "FTPPROXY_SERVER server", "FPS"));
  add(row(D, "", "HTTPPROXY_SERVER server", "HPS"));
  add(row(D, "", "FTPPROXY_PORT number", "FPP"));
  add(row(D, "", "HTTPPROXY_PORT number", "HPP"));
  add(row(D, "", "PROXY_IGNORE_FILE filename", "IGNORE_FILE PIFILE"));
  add(row(D, "", "PROXY on/off"));
  add(row(D, "", "TLS no/yes/implicit", "SSL SECURE"));
  add(row(D, "", "CACERT filename"));
  add(row(D, "", "PASSIVE no/yes", "PASV"));
  add(row(D, "", "VARIABLE name value", "VAR"));
  add("");
  return t;
}

}  // namespace

const char* ident_line() { return "Brimlet Version 1.0c"; }

std::vector<std::string> usage_notes(const std::string& profile_path) {
  return {
      "Every KEYWORD(value) may also be written KEYWORD=value (no quotes needed).",
      "brimlet --help, -h or -? shows this text; brimlet --version or -V the version.",
      "Profile: " + profile_path,
  };
}

const char* version_text() { return BRIMLET_VERSION; }

const std::vector<std::string>& usage_lines() {
  static const std::vector<std::string> lines = build();
  return lines;
}

}  // namespace brimlet
