// What lists the program's words must list all of them and no others: the
// manual page and the bash completion against the keyword, command and
// subcommand tables; the README's examples parse to known commands with
// known keywords; "make install" installs what it says.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "app/entry.h"
#include "core/keywords.h"
#include "front/command_line.h"
#include "front/usage.h"
#include "harness/harness.h"
#include "platform/exit_code.h"
#include "support/text_utils.h"

namespace brimlet::test {
namespace {

using Names = std::set<std::string>;  // upper case

const std::string kSource = BRIMLET_SOURCE_DIR;

Names upper(const std::vector<std::string_view>& words) {
  Names out;
  for (std::string_view w : words) {
    std::string s(w);
    out.insert(to_upper_ascii(s));
  }
  return out;
}

std::vector<Names> keyword_sets() {
  std::vector<Names> out;
  for (const auto& row : keyword_rows()) out.push_back(upper(row));
  return out;
}

using test::lines_of;

// A manual page entry's names: the first bold word, then the bold words
// after "; also ".
Names entry_names(const std::string& line) {
  static const std::regex bold(R"(\\fB([^\\]+)\\fR)");
  Names out;
  std::size_t also = line.find("; also ");
  bool first = true;
  for (auto it = std::sregex_iterator(line.begin(), line.end(), bold); it != std::sregex_iterator(); ++it) {
    if (first || (also != std::string::npos && static_cast<std::size_t>(it->position()) > also)) {
      std::string name = (*it)[1];
      out.insert(to_upper_ascii(name));
    }
    first = false;
  }
  return out;
}

// The entries (the line after each ".TP") between a heading and the next.
std::vector<Names> entries(const std::vector<std::string>& page, const std::string& heading) {
  std::vector<Names> out;
  bool inside = false;
  for (std::size_t i = 0; i < page.size(); ++i) {
    const std::string& l = page[i];
    if (l.rfind(".SH", 0) == 0 || l.rfind(".SS", 0) == 0) {
      inside = l == heading;
      continue;
    }
    if (inside && l == ".TP" && i + 1 < page.size()) out.push_back(entry_names(page[i + 1]));
  }
  return out;
}

template <typename T>
std::vector<T> sorted(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Documents, ManualPageListsEveryWordOfTheTables) {
  const std::vector<std::string> page = lines_of(read_file(kSource + "/doc/brimlet.1"));
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(sorted(entries(page, ".SH KEYWORDS")), sorted(keyword_sets()));

  const char* headings[] = {".SS \"FTP\"", ".SS \"HTTP (synonym WEB)\"", ".SS \"EMAIL (synonym NOTE)\"",
                            ".SS \"DEFINE (synonyms DEF, STORE, INI)\""};
  const auto commands = command_words();
  ASSERT_EQ(commands.size(), std::size(headings));
  for (std::size_t i = 0; i < commands.size(); ++i) {
    std::vector<Names> want;
    for (const auto& sub : commands[i].subcommands) want.push_back(upper(sub));
    EXPECT_EQ(sorted(entries(page, headings[i])), sorted(want)) << headings[i];
    for (std::string_view name : commands[i].names)
      EXPECT_NE(std::string(headings[i]).find(std::string(name)), std::string::npos) << name;
  }
  // The version it names is the build's.
  EXPECT_NE(page[0].find(std::string("\"brimlet ") + version_text() + "\""), std::string::npos) << page[0];
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "\"KEY=VALUE\"", "KEYWORDS",
                              "PROFILE", "\"CONTROL FILES\"", "\"EXIT STATUS\"", "FILES", "EXAMPLES"})
    EXPECT_NE(std::find(page.begin(), page.end(), std::string(".SH ") + section), page.end()) << section;
}

// The usage text: every keyword row has a line, and every keyword and
// synonym it shows is in the table; every subcommand row is shown.
TEST(Documents, UsageTextShowsEveryKeywordOfTheTable) {
  // Items of a command's block from column 21 to 24, those of every
  // command from column 29.
  static const std::regex item(R"(: ([A-Z][A-Z_-]*)\(|^(?: {20,23}| {28})([A-Z][A-Z_-]*)\()");
  Names all;
  for (const auto& row : keyword_sets()) all.insert(row.begin(), row.end());
  Names shown;   // items
  Names listed;  // synonyms
  bool in_arguments = false;
  for (const std::string& line : usage_lines()) {
    std::smatch m;
    const bool is_item = std::regex_search(line, m, item);
    if (is_item) {
      shown.insert(m[1].matched ? m[1].str() : m[2].str());
      in_arguments = true;
    } else if (line.find_first_not_of(' ') != 57) {
      in_arguments = false;  // a subcommand line, a heading, an empty line
    }
    // Synonyms stand from column 58, after a blank.
    if (!in_arguments || line.size() <= 57 || line[56] != ' ' || line[57] == ' ') continue;
    std::istringstream synonyms(line.substr(57));
    for (std::string word; synonyms >> word;) {
      EXPECT_TRUE(all.count(word)) << word << " in: " << line;
      listed.insert(word);
    }
  }
  for (const std::string& name : shown) EXPECT_TRUE(all.count(name)) << name;
  for (const auto& row : keyword_sets()) {
    bool any = false;
    for (const auto& name : row) any = any || shown.count(name) || listed.count(name);
    EXPECT_TRUE(any) << *row.begin() << " has no line in the usage text";
  }
  std::string text;
  for (const std::string& line : usage_lines()) text += line + "\n";
  for (const auto& c : command_words())
    for (const auto& sub : c.subcommands)
      EXPECT_NE(text.find(" " + std::string(sub.front()) + " "), std::string::npos) << sub.front();
}

// The numbers an exit-status entry names: every number of its text, but not
// the end of a range ("400 to 599") or the N of "128 + N".
std::set<int> status_numbers(const std::string& text) {
  static const std::regex number(R"((to )?\b(\d+)\b)");
  std::set<int> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), number); it != std::sregex_iterator(); ++it)
    if (!(*it)[1].matched) out.insert(std::stoi((*it)[2]));
  return out;
}

// The README's exit-status table: the numbers of each row's first cell.
std::set<int> readme_statuses() {
  const std::vector<std::string> lines = lines_of(read_file(kSource + "/README.md"));
  std::set<int> out;
  bool inside = false;
  for (const std::string& l : lines) {
    if (l.rfind("## ", 0) == 0) inside = l == "## Exit status";
    if (!inside || l.rfind("| ", 0) != 0 || l.rfind("| Status", 0) == 0) continue;
    const std::set<int> row = status_numbers(l.substr(2, l.find(" |", 1) - 2));
    out.insert(row.begin(), row.end());
  }
  return out;
}

// The manual page's EXIT STATUS entries: the numbers of each ".TP" line.
std::set<int> manual_statuses() {
  const std::vector<std::string> page = lines_of(read_file(kSource + "/doc/brimlet.1"));
  std::set<int> out;
  bool inside = false;
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (page[i].rfind(".SH", 0) == 0) inside = page[i] == ".SH \"EXIT STATUS\"";
    if (!inside || page[i] != ".TP" || i + 1 >= page.size()) continue;
    std::string entry = page[i + 1];
    for (const char* font : {"\\fR", "\\fP", "\\fI", "\\fB"})
      for (std::size_t at; (at = entry.find(font)) != std::string::npos;) entry.erase(at, 3);
    const std::set<int> row = status_numbers(entry);
    out.insert(row.begin(), row.end());
  }
  return out;
}

// The code's table of exit codes is what both documents list: each code
// with its number, and no number that is not in the table.
TEST(Documents, ExitStatusesAreTheTablesCodes) {
  std::set<int> table;
  for (const ExitCodeRow& row : kExitCodes) {
    EXPECT_TRUE(table.insert(row.documented).second) << row.documented << " is in the table twice";
    EXPECT_NE(std::string(row.meaning), "") << row.code;
  }
  const std::set<int> readme = readme_statuses();
  const std::set<int> manual = manual_statuses();
  for (int n : table) {
    EXPECT_TRUE(readme.count(n)) << n << " is not in the README's exit-status table";
    EXPECT_TRUE(manual.count(n)) << n << " is not in the manual page's EXIT STATUS";
  }
  for (int n : readme) EXPECT_TRUE(table.count(n)) << n << " (README) is no exit code of the table";
  for (int n : manual) EXPECT_TRUE(table.count(n)) << n << " (manual page) is no exit code of the table";
  // Every name has its row: the enum and the table are one list.
  std::set<int> codes;
  for (const ExitCodeRow& row : kExitCodes) EXPECT_TRUE(codes.insert(row.code).second) << row.code;
  EXPECT_EQ(codes.size(), std::size(kExitCodes));
  // What the parsers must read.
  EXPECT_EQ(status_numbers("70 / 71"), (std::set<int>{70, 71}));
  EXPECT_EQ(status_numbers("400 to 599"), (std::set<int>{400}));
  EXPECT_EQ(status_numbers("128 + N"), (std::set<int>{128}));
}

TEST(Documents, ManualPageRendersWithoutWarnings) {
  RunOptions o;
  RunResult r = run_program("/usr/bin/groff", {"-ww", "-man", "-Tutf8", "-z", kSource + "/doc/brimlet.1"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
}

// The completion script's answer for a command line ending in `words`.
std::vector<std::string> complete(const std::string& script, const std::vector<std::string>& words) {
  std::string array;
  for (const auto& w : words) array += " '" + w + "'";
  std::string cmd = "source '" + script + "'; COMP_WORDS=(brimlet" + array + "); COMP_CWORD=" +
                    std::to_string(words.size()) + "; _brimlet; printf '%s\\n' \"${COMPREPLY[@]}\"";
  RunOptions o;
  RunResult r = run_program("/bin/bash", {"--norc", "--noprofile", "-c", cmd}, o);
  std::vector<std::string> out;
  for (auto& l : lines_of(r.out))
    if (!l.empty()) out.push_back(l);
  return out;
}

Names as_names(const std::vector<std::string>& words, const std::string& strip = "") {
  Names out;
  for (std::string w : words) {
    if (!strip.empty() && w.size() >= strip.size() && w.substr(w.size() - strip.size()) == strip)
      w.resize(w.size() - strip.size());
    out.insert(to_upper_ascii(w));
  }
  return out;
}

TEST(Documents, CompletionKnowsEveryWordOfTheTables) {
  const std::string script = kSource + "/contrib/bash-completion/brimlet";
  EXPECT_EQ(complete(script, {"ftp", "ge"}), (std::vector<std::string>{"get", "getall"}));
  EXPECT_EQ(complete(script, {"ftp", "get", "LOCALF"}), (std::vector<std::string>{"LOCALFILE="}));
  EXPECT_EQ(complete(script, {"Ftp", "GE"}), (std::vector<std::string>{"GET", "GETALL"}));

  Names all_commands;
  for (const auto& c : command_words()) {
    Names names = upper(c.names);
    all_commands.insert(names.begin(), names.end());
    Names subcommands;
    for (const auto& sub : c.subcommands) {
      Names n = upper(sub);
      subcommands.insert(n.begin(), n.end());
    }
    for (std::string_view name : c.names)
      EXPECT_EQ(as_names(complete(script, {std::string(name), ""})), subcommands) << name;
  }
  EXPECT_EQ(as_names(complete(script, {""})), all_commands);

  // Each subcommand (and each synonym of it) offers the names of the
  // keywords it takes, by the table behind the usage text.
  for (const auto& c : command_words()) {
    if (c.names.front() == "DEFINE") continue;
    for (const auto& sub : c.subcommands) {
      Names want;
      for (std::string_view keyword : keywords_taken(c.names.front(), sub.front()))
        for (const auto& row : keyword_sets())
          if (row.count(std::string(keyword))) want.insert(row.begin(), row.end());
      for (std::string_view command : c.names)
        for (std::string_view name : sub)
          EXPECT_EQ(as_names(complete(script, {std::string(command), std::string(name), ""}), "="), want)
              << command << " " << name;
    }
  }
  // What a user meets: a mail keyword is no FTP keyword, and back.
  EXPECT_TRUE(complete(script, {"ftp", "get", "su"}).empty());
  EXPECT_EQ(complete(script, {"email", "send", "su"}), (std::vector<std::string>{"subject=", "subj=", "sub="}));
  EXPECT_EQ(complete(script, {"email", "mw", "ne"}), (std::vector<std::string>{"newonly=", "new=", "netrc="}));
  EXPECT_TRUE(complete(script, {"email", "delete", "sep"}).empty());
  EXPECT_EQ(complete(script, {"FTP", "SYNCH", "REC"}), (std::vector<std::string>{"RECURSIVE="}));
  EXPECT_TRUE(complete(script, {"ftp", "get", "rec"}).empty());
  EXPECT_TRUE(complete(script, {"ftp", "fetch", ""}).empty());  // no such subcommand
  // The message destinations a value of MESSAGEFILE may be.
  EXPECT_EQ(complete(script, {"email", "mw", "mf", "=", "nonex"}), std::vector<std::string>{});
  EXPECT_EQ(complete(script, {"email", "mw", "mf", "=", "non"}), (std::vector<std::string>{"none"}));
  EXPECT_EQ(complete(script, {"http", "get", "MSGS", "=", "qui"}), (std::vector<std::string>{"quiet"}));
  // A job file in place of the command takes any keyword.
  Names keywords;
  for (const auto& row : keyword_sets()) keywords.insert(row.begin(), row.end());
  EXPECT_EQ(as_names(complete(script, {"nightly.job", ""}), "="), keywords);
  EXPECT_TRUE(complete(script, {"define", "pw", ""}).empty());  // positional words
}

// A shell's reading of one command line: words with their quotes removed,
// up to an unquoted ";", "|", "&", "<", ">" or "#". False (with why) when a
// word holds an unquoted "(" or ")", which the shell would take as syntax.
bool shell_words(const std::string& line, std::vector<std::string>& words, std::string& why) {
  words.clear();
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\'' || c == '"') {
      std::size_t close = line.find(c, i + 1);
      if (close == std::string::npos) {
        why = "unclosed quote";
        return false;
      }
      word += line.substr(i + 1, close - i - 1);
      in_word = true;
      i = close;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else if (c == ';' || c == '|' || c == '&' || c == '<' || c == '>' || (c == '#' && !in_word)) {
      break;
    } else if (c == '(' || c == ')') {
      why = "an unquoted parenthesis";
      return false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return true;
}

const CommandWords* find_command(const std::string& word) {
  static const std::vector<CommandWords> commands = command_words();
  for (const auto& c : commands)
    for (std::string_view name : c.names)
      if (equals_ignore_case(word, name)) return &c;
  return nullptr;
}

bool has_subcommand(const CommandWords& c, const std::string& word) {
  for (const auto& sub : c.subcommands)
    for (std::string_view name : sub)
      if (equals_ignore_case(word, name)) return true;
  return false;
}

// Why one example would not run as a known command ("" when it would).
std::string judge_example(const std::string& line) {
  std::vector<std::string> w;
  std::string why;
  if (!shell_words(line, w, why)) return why;
  if (w.empty() || w[0] != "brimlet") return "not a brimlet command";
  if (w.size() == 1) return "";  // the usage text
  if (w.size() == 2 && (w[1] == "?" || w[1] == "--help" || w[1] == "-h" || w[1] == "-?" ||
                        w[1] == "--version" || w[1] == "-V"))
    return "";
  if (w.size() == 2 && w[1].size() > 4 && w[1].substr(w[1].size() - 4) == ".job") return "";  // a job file
  const CommandWords* command = find_command(w[1]);
  if (!command) return "unknown command " + w[1];
  const bool define = equals_ignore_case(command->names.front(), "DEFINE");
  if (w.size() == 2) return define ? "" : "no subcommand";
  if (!has_subcommand(*command, w[2])) return "unknown subcommand " + w[2];
  if (define) return "";  // positional words
  for (std::size_t i = 3; i < w.size(); ++i) {
    std::string keyword, value;
    if (Refusal r = split_argument(w[i], keyword, value)) return r.message;
    if (find_keyword(keyword).empty()) return "unknown keyword " + keyword;
  }
  return "";
}

// The README's examples: lines of code blocks and inline code that begin
// with "brimlet " (a line ending in "\" goes on), synopses with <...> left
// out.
std::vector<std::string> readme_examples() {
  std::vector<std::string> out;
  const std::vector<std::string> lines = lines_of(read_file(kSource + "/README.md"));
  bool fenced = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string l = lines[i];
    if (l.rfind("```", 0) == 0) {
      fenced = !fenced;
      continue;
    }
    const bool code = fenced || l.rfind("    ", 0) == 0;
    std::vector<std::string> found;
    if (code) {
      std::string t = trimmed(l);
      while (!t.empty() && t.back() == '\\' && i + 1 < lines.size()) t = t.substr(0, t.size() - 1) + " " + trimmed(lines[++i]);
      found.push_back(t);
    } else {
      for (std::size_t at = l.find('`'); at != std::string::npos; at = l.find('`', at + 1)) {
        std::size_t end = l.find('`', at + 1);
        if (end == std::string::npos) break;
        found.push_back(l.substr(at + 1, end - at - 1));
        at = end;
      }
    }
    for (const auto& f : found)
      if (f.rfind("brimlet ", 0) == 0 && f.find("<") == std::string::npos) out.push_back(f);
  }
  return out;
}

TEST(Documents, ReadmeExamplesParseToKnownCommands) {
  const std::vector<std::string> examples = readme_examples();
  EXPECT_GT(examples.size(), 40u);
  for (const auto& e : examples) EXPECT_EQ(judge_example(e), "") << e;
  // The judge itself: what it must catch.
  EXPECT_EQ(judge_example("brimlet ftp get HOST(x)"), "an unquoted parenthesis");
  EXPECT_EQ(judge_example("brimlet ftp get 'LOCALFLIE(x)'"), "unknown keyword LOCALFLIE");
  EXPECT_EQ(judge_example("brimlet ftp fetch"), "unknown subcommand fetch");
  EXPECT_EQ(judge_example("brimlet ftp get ... hf=x"), "Keyword ... is not valid.");
}

// The README's list of keywords is the table's.
TEST(Documents, ReadmeListsEveryKeyword) {
  const std::string readme = read_file(kSource + "/README.md");
  const std::size_t start = readme.find("Keywords (and their synonyms):");
  ASSERT_NE(start, std::string::npos);
  const std::string list = readme.substr(start, readme.find("`man brimlet`", start) - start);
  static const std::regex word(R"([A-Z][A-Z_-]*[A-Z])");
  Names listed;
  for (auto it = std::sregex_iterator(list.begin(), list.end(), word); it != std::sregex_iterator(); ++it)
    listed.insert(it->str());
  listed.erase("U");  // single letters are matched below
  Names all;
  for (const auto& row : keyword_sets()) all.insert(row.begin(), row.end());
  for (const auto& name : all) {
    if (name.size() == 1)
      EXPECT_TRUE(std::regex_search(list, std::regex("[ (]" + name + "[,)]"))) << name;
    else
      EXPECT_TRUE(listed.count(name)) << name << " is not in the README's list";
  }
  for (const auto& name : listed) EXPECT_TRUE(all.count(name)) << name << " is no keyword";
}

TEST(Documents, MakeInstallInstallsProgramManualPageAndCompletion) {
  ScratchDir dir;
  RunOptions o;
  o.limit_ms = 60000;
  RunResult r = run_program("/usr/bin/make", {"-s", "-C", kSource, "install-only",
                                              "INSTALL_FROM=" + std::string(BRIMLET_BUILD_DIR),
                                              "DESTDIR=" + dir.file("stage"), "PREFIX=/usr/local"},
                            o);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string root = dir.file("stage/usr/local");
  for (const char* f : {"bin/brimlet", "share/man/man1/brimlet.1", "share/bash-completion/completions/brimlet"})
    EXPECT_TRUE(file_exists(root + "/" + f)) << f;
  EXPECT_EQ(read_file(root + "/share/man/man1/brimlet.1"), read_file(kSource + "/doc/brimlet.1"));

  // The installed program with a fresh HOME keeps its profile in the
  // configuration directory.
  std::filesystem::create_directories(dir.file("home"));
  auto installed = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"-i", "PATH=" + root + "/bin:/usr/bin:/bin", "HOME=" + dir.file("home"),
                                    "brimlet"};
    all.insert(all.end(), args.begin(), args.end());
    RunOptions ro;
    ro.cwd = dir.path();
    return run_program("/usr/bin/env", all, ro);
  };
  const std::string profile = dir.file("home/.config/brimlet/brimlet.ini");
  RunResult where = installed({"define"});
  EXPECT_EQ(where.out, profile + "\n\n");
  RunResult def = installed({"define", "FTP_SERVER", "ftp.example.com"});
  EXPECT_EQ(def.exit_code, 0) << def.out;
  EXPECT_EQ(read_file(profile), "[Brimlet]\nFTPServerAddress=ftp.example.com\n");
  struct stat st {};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.file("home/.config/brimlet").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(file_exists(root + "/bin/brimlet.ini"));
}

}  // namespace
}  // namespace brimlet::test
