#include "front/keywords.h"

#include <gtest/gtest.h>

#include "harness/harness.h"
#include "support/profile.h"

namespace brimlet {
namespace {

CommandRecord blank() { return CommandRecord{}; }

void apply(CommandRecord& r, std::string_view k, std::string v) { apply_keyword(r, k, v); }

TEST(Keywords, SynonymsInAnyCaseReachTheirField) {
  for (const char* k : {"HostFile", "HOSTFILE", "hf", "SOURCEFILE", "sfile", "SF", "hfile"}) {
    CommandRecord r = blank();
    std::string v = "x";
    EXPECT_EQ(apply_keyword(r, k, v), 1) << k;
    EXPECT_EQ(r.host_file, "x") << k;
  }
  CommandRecord r = blank();
  apply(r, "SUB", "s");
  EXPECT_EQ(r.subject, "s");
  apply(r, "smtp", "mail.example");
  EXPECT_EQ(r.host, "mail.example");
  apply(r, "AH", "2");
  EXPECT_EQ(r.time_difference, "2");
  apply(r, "nn", "1,2");
  EXPECT_EQ(r.message_numbers, "1,2");
  apply(r, "tf", "t");
  EXPECT_EQ(r.local_file, "t");
  apply(r, "Cd", "/pub");
  EXPECT_EQ(r.change_dir, "/pub");
  std::string v = "x";
  EXPECT_EQ(apply_keyword(r, "CHANGEDIRECTORY", v), 0);
  EXPECT_EQ(apply_keyword(r, "", v), 0);
}

TEST(Keywords, NumbersFlagsAndConversions) {
  struct {
    const char* value;
    int port;
  } ports[] = {{"21abc", 21}, {"abc", 0}, {"-5", -5}, {" 990", 990}};
  for (auto& c : ports) {
    CommandRecord r = blank();
    apply(r, "PORT", c.value);
    EXPECT_EQ(r.port, c.port) << c.value;
  }
  struct {
    const char* keyword;
    const char* value;
    int ascii;
  } types[] = {{"TYPE", "Ascii", 1}, {"MODE", "a", 1}, {"type", "anything", 1},
               {"TYPE", "binary", 0}, {"TYPE", "", 0}};
  for (auto& c : types) {
    CommandRecord r = blank();
    r.ascii_mode = 7;
    apply(r, c.keyword, c.value);
    EXPECT_EQ(r.ascii_mode, c.ascii) << c.value;
  }
  struct {
    const char* value;
    int flag;
  } flags[] = {{"", 1}, {"yes", 1}, {"x", 1}, {"N", 0}, {"no", 0}};
  for (auto& c : flags) {
    CommandRecord r = blank();
    apply(r, "HDR", c.value);
    EXPECT_EQ(r.headers, c.flag) << c.value;
  }
  CommandRecord r = blank();
  apply(r, "REPLACE", "y");
  apply(r, "REP", "n");  // a flag is never switched back off
  EXPECT_EQ(r.replace, 1);
  struct {
    const char* value;
    int name_case;
  } cases[] = {{"Upper", 1}, {"lower", 2}, {"drive", 0}, {"x", 0}};
  for (auto& c : cases) {
    CommandRecord rc = blank();
    apply(rc, "CS", c.value);
    EXPECT_EQ(rc.name_case, c.name_case) << c.value;
  }
}

TEST(Keywords, DirectoriesLoseTheirTrailingSeparator) {
  struct {
    const char* keyword;
    const char* value;
    const char* stored;
  } cases[] = {
      {"HOSTDIRECTORY", "/pub/", "/pub"}, {"HD", "/", "/"}, {"HD", "\\pub\\", "\\pub"},
      {"LOCALDIRECTORY", "c:\\temp\\", "c:\\temp"}, {"LD", "/tmp/x/", "/tmp/x"},
      {"LD", "/", "/"}, {"LD", "\\", "\\"},
  };
  for (auto& c : cases) {
    CommandRecord r = blank();
    apply(r, c.keyword, c.value);
    std::string got = c.keyword[0] == 'H' ? r.host_dir.str() : r.local_dir.str();
    EXPECT_EQ(got, c.stored) << c.keyword << "(" << c.value << ")";
  }
}

TEST(Keywords, ValuesAreCutAndVariablesSubstituted) {
  test::ScratchDir dir;
  dir.write("brimlet.ini", "[Brimlet]\nftp1=ftp.one.example\nempty=\nlong=" +
                               std::string(60, 'v') + "\n");
  set_profile_path(dir.file("brimlet.ini"));
  CommandRecord r = blank();
  apply(r, "USERID", std::string(45, 'u'));
  EXPECT_EQ(r.userid.str(), std::string(40, 'u'));
  apply(r, "USERID", "&long");
  EXPECT_EQ(r.userid.str(), std::string(39, 'v'));
  apply(r, "HOST", "&FTP1");
  EXPECT_EQ(r.host, "ftp.one.example");
  apply(r, "HOST", "$ftp1");
  EXPECT_EQ(r.host, "ftp.one.example");
  apply(r, "HOST", "&empty");
  EXPECT_EQ(r.host, "&empty");
  apply(r, "HOST", "&missing");
  EXPECT_EQ(r.host, "&missing");
  set_profile_path("brimlet.ini");
}

TEST(Keywords, ControlFileTextSplitting) {
  CommandRecord r = blank();
  std::string t = "HOSTFILE(a b) LOCALFILE(z)";
  parse_keyword_pairs(t, r);
  EXPECT_EQ(r.host_file, "a b");
  EXPECT_EQ(r.local_file, "z");

  r = blank();
  t = "HOSTFILE(a LOCALFILE(z)";
  parse_keyword_pairs(t, r);
  EXPECT_EQ(r.host_file, "a LOCALFILE(z");
  EXPECT_EQ(r.local_file, "");

  r = blank();
  t = "HOSTFILE(a more";
  parse_keyword_pairs(t, r);
  EXPECT_EQ(r.host_file, "a");

  r = blank();
  t = "  host( example )   userid(u)";
  parse_keyword_pairs(t, r);
  EXPECT_EQ(r.host, " example ");  // not a path field: blanks kept
  EXPECT_EQ(r.userid, "u");

  r = blank();
  t = "LOCALFILE(c:\\data\\file.txt) HOSTFILE(dir\\file) MF(\"log\")";
  parse_keyword_pairs(t, r);
  EXPECT_EQ(r.local_file, "c:/data/file.txt");
  EXPECT_EQ(r.host_file, "dir/file");
  EXPECT_EQ(r.message_file, "log");
}

TEST(Keywords, CommandLinePairsAreTrimmed) {
  std::vector<std::string> args = {"brimlet", "ftp", "get", "HOST( example )", "nothing",
                                   "PORT(990", "hf(x)y)"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  CommandRecord r = blank();
  apply_command_line_pairs(r, static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(r.host, "example");
  EXPECT_EQ(r.port, 990);
  EXPECT_EQ(r.host_file, "x");
}

TEST(Keywords, PathNormalisation) {
  struct {
    const char* in;
    int form;
    const char* out;
  } cases[] = {
      {" \"a b\" ", kLocalForm, "a b"},
      {"dir\\sub\\f", kHostForm, "dir/sub/f"},
      {"c:\\temp", kLocalForm, "c:/temp"},
      {"/already/fine", kLocalForm, "/already/fine"},
  };
  for (auto& c : cases) {
    std::string s = c.in;
    normalise_path(s, c.form);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(Keywords, NoteTextIsConvertedOnlyWhenItNamesAFile) {
  test::ScratchDir dir;
  dir.write("note.txt", "hello\n");
  CommandRecord r = blank();
  std::string backslashed = dir.path() + "\\note.txt";
  r.note_text.set(backslashed);
  normalise_note_text(r);
  EXPECT_EQ(r.note_text.str(), dir.file("note.txt"));
  r.note_text.set("see a/b \"quoted\" c\\d");
  normalise_note_text(r);
  EXPECT_EQ(r.note_text, "see a/b \"quoted\" c\\d");
}

TEST(Keywords, MatchesAny) {
  EXPECT_EQ(matches_any("Get", {"RETRIEVE", "GET", "RETR"}), 0);
  EXPECT_NE(matches_any("GETX", {"RETRIEVE", "GET"}), 0);
  EXPECT_NE(matches_any("x", {}), 0);
}

}  // namespace
}  // namespace brimlet
