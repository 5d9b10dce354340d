#include "core/keywords.h"

#include <gtest/gtest.h>

#include <cstring>

#include "harness/harness.h"
#include "support/profile.h"

namespace brimlet {
namespace {

CommandRecord blank() { return CommandRecord{}; }
const CommandRecord& blank_record() {
  static const CommandRecord r{};
  return r;
}

std::string apply(CommandRecord& r, std::string_view k, std::string v) {
  return apply_keyword(r, k, v).message;
}

TEST(Keywords, SynonymsInAnyCaseReachTheirField) {
  for (const char* k : {"HostFile", "HOSTFILE", "hf", "SOURCEFILE", "sfile", "SF", "hfile"}) {
    CommandRecord r = blank();
    EXPECT_EQ(apply(r, k, "x"), "") << k;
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
  // The usage text's own spelling.
  EXPECT_EQ(apply(r, "ChangeDirectory", "scratch"), "");
  EXPECT_EQ(r.change_dir, "scratch");
}

TEST(Keywords, UnknownKeywordsAreRefusedWithASuggestion) {
  struct {
    const char* word;
    const char* message;
  } cases[] = {
      {"LOCALFLIE", "Keyword LOCALFLIE is not valid. Did you mean LOCALFILE?"},
      {"TPYE", "Keyword TPYE is not valid. Did you mean TYPE?"},
      {"hostfil", "Keyword hostfil is not valid. Did you mean HOSTFILE?"},
      {"LOCALF", "Keyword LOCALF is not valid. Did you mean LOCALFILE?"},  // a prefix
      {"usr", "Keyword usr is not valid. Did you mean USER?"},
      {"X", "Keyword X is not valid."},     // one letter is close to no one-letter synonym
      {"QQ", "Keyword QQ is not valid."},
      {"colour", "Keyword colour is not valid."},
      {"", "Keyword  is not valid."},
      {"command", "Keyword command is not valid."},  // a job-file word only in control files
  };
  for (const auto& c : cases) {
    CommandRecord r = blank();
    EXPECT_EQ(apply(r, c.word, "x"), c.message) << c.word;
    EXPECT_EQ(std::memcmp(&r, &blank_record(), sizeof r), 0) << c.word << ": record unchanged";
  }
}

TEST(Keywords, NumbersFlagsAndConversions) {
  struct {
    const char* value;
    int port;  // 0: refused
  } ports[] = {{"21abc", 0}, {"abc", 0}, {"-5", 0}, {"-1", 0}, {"0", 0}, {"65536", 0},
               {"108537", 0}, {"", 0}, {"1.5", 0}, {" 990", 990}, {"1", 1}, {"65535", 65535}};
  for (const char* keyword : {"PORT", "PROXYPORT"}) {
    for (auto& c : ports) {
      CommandRecord r = blank();
      r.port = r.proxy_port = 7;
      std::string message = apply(r, keyword, c.value);
      int& got = keyword[0] == 'P' && keyword[1] == 'O' ? r.port : r.proxy_port;
      if (c.port == 0) {
        EXPECT_EQ(message, std::string("Invalid port (") + c.value + ").") << c.value;
        EXPECT_EQ(got, 7) << c.value;
      } else {
        EXPECT_EQ(message, "") << c.value;
        EXPECT_EQ(got, c.port) << c.value;
      }
    }
  }
  struct {
    const char* value;
    std::int64_t bytes;  // 0: refused
  } sizes[] = {{"1", 1},           {"65536", 65536}, {" 64k ", 65536},  {"64K", 65536},
               {"10M", 10485760}, {"2g", 2147483648LL}, {"4611686018427387904", 4611686018427387904LL},
               {"4294967296G", 4611686018427387904LL}, {"4294967297G", 0}, {"4611686018427387905", 0},
               {"0", 0},           {"0k", 0},        {"", 0},           {"k", 0},
               {"-1", 0},          {"1.5M", 0},      {"10 M", 0},       {"1T", 0},
               {"99999999999999999999", 0}};
  for (auto& c : sizes) {
    CommandRecord r = blank();
    r.max_size = 7;
    std::string message = apply(r, "MAXSIZE", c.value);
    if (c.bytes == 0) {
      EXPECT_EQ(message, std::string("Invalid size for MAXSIZE (") + c.value + ").") << c.value;
      EXPECT_EQ(r.max_size, 7) << c.value;
    } else {
      EXPECT_EQ(message, "") << c.value;
      EXPECT_EQ(r.max_size, c.bytes) << c.value;
    }
  }
  struct {
    const char* value;
    bool ok;
  } numbers[] = {{"1,3,5", true}, {"1 3 5", true}, {" 1, 3 ", true}, {"ALL", true},
                 {"*", true},     {"1.5", false},  {"2abc", false},  {"-1", false},
                 {"all,1", false}, {"1;2", false}};
  for (auto& c : numbers) {
    CommandRecord r = blank();
    std::string message = apply(r, "MN", c.value);
    EXPECT_EQ(message.empty(), c.ok) << c.value;
    if (!c.ok) {
      EXPECT_EQ(message, std::string("Invalid message numbers (") + c.value + ").");
      EXPECT_TRUE(r.message_numbers.empty());
    }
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

TEST(Keywords, ValuesThatDoNotFitAreRefusedAndVariablesSubstituted) {
  test::ScratchDir dir;
  dir.write("brimlet.ini", "[Brimlet]\nftp1=ftp.one.example\nempty=\nlong=" +
                               std::string(60, 'v') + "\nforty=" + std::string(40, 'f') + "\n");
  set_profile_path(dir.file("brimlet.ini"));
  CommandRecord r = blank();
  EXPECT_EQ(apply(r, "USERID", std::string(40, 'u')), "");
  EXPECT_EQ(apply(r, "U", std::string(41, 'x')),
            "Value of USERID is too long (at most 40 characters).");
  EXPECT_EQ(r.userid.str(), std::string(40, 'u'));  // left as it was
  EXPECT_EQ(apply(r, "USERID", "&long"), "Value of USERID is too long (at most 40 characters).");
  EXPECT_EQ(apply(r, "USERID", "&forty"), "");
  EXPECT_EQ(r.userid.str(), std::string(40, 'f'));
  EXPECT_EQ(apply(r, "lf", std::string(500, 'l')),
            "Value of LOCALFILE is too long (at most 499 characters).");
  EXPECT_EQ(apply(r, "HD", std::string(499, 'h') + "/"), "");  // fits once its "/" is gone
  EXPECT_EQ(r.host_dir.size(), 499u);
  EXPECT_EQ(apply(r, "HOST", std::string("a\0b", 3)),
            "Value of HOST is not valid (it holds a NUL byte).");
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

// ATTACH adds a file each time, up to its bound; AUTH names a mechanism.
TEST(Keywords, AttachAddsAndAuthNamesAMechanism) {
  CommandRecord r = blank();
  EXPECT_EQ(apply(r, "ATTACH", "a.log"), "");
  EXPECT_EQ(apply(r, "att", "dir\\b.bin"), "");
  EXPECT_EQ(r.attachments.str(), "a.log\ndir/b.bin");
  EXPECT_EQ(apply(r, "ATTACH", ""), "ATTACH needs a file name.");
  const std::string name(999, 'n');
  EXPECT_EQ(apply(r, "ATTACH", name), "");
  EXPECT_EQ(apply(r, "ATTACH", name),
            "The ATTACH file names together are longer than 1999 characters.");
  EXPECT_EQ(r.attachments.str(), "a.log\ndir/b.bin\n" + name);  // left as it was
  for (auto [value, mechanism] : {std::pair{"XOAUTH2", kAuthXoauth2}, {"oauthbearer", kAuthOauthbearer},
                                  {" auto ", kAuthAuto}, {"Plain", kAuthPlain}, {"login", kAuthLogin}}) {
    EXPECT_EQ(apply(r, "AUTH", value), "");
    EXPECT_EQ(r.auth_mechanism, mechanism) << value;
  }
  EXPECT_EQ(apply(r, "AUTH", "cram-md5"),
            "The AUTH value must be xoauth2, oauthbearer, plain, login or auto (cram-md5).");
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

  // The job file's words pass; anything else unknown stops the walk.
  r = blank();
  t = "cmd(ftp) SCMD(get) command(x) subcommand(y) sub(Hello) TPYE(a) LF(never)";
  EXPECT_EQ(parse_keyword_pairs(t, r).message, "Keyword TPYE is not valid. Did you mean TYPE?");
  EXPECT_EQ(r.subject, "Hello");
  EXPECT_EQ(r.local_file, "");
  r = blank();
  t = "LF(" + std::string(500, 'x') + ")";
  EXPECT_EQ(parse_keyword_pairs(t, r).message,
            "Value of LOCALFILE is too long (at most 499 characters).");

  r = blank();
  t = "LOCALFILE(c:\\data\\file.txt) HOSTFILE(dir\\file) MF(\"log\")";
  parse_keyword_pairs(t, r);
  EXPECT_EQ(r.local_file, "c:/data/file.txt");
  EXPECT_EQ(r.host_file, "dir/file");
  EXPECT_EQ(r.message_file, "log");
}

TEST(Keywords, PathNormalisation) {
  struct {
    const char* in;
    PathForm form;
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

// An operation's default name (RETRIEVEALL's every file) is asked for by
// no prompt, outlives the path forms, and gives way to any value given.
TEST(Keywords, DefaultNameGivesWayToAValue) {
  CommandRecord r{};
  r.host_file.set_default();
  EXPECT_TRUE(r.host_file.empty());
  EXPECT_FALSE(r.host_file.missing());
  normalise_record_paths(r);
  EXPECT_TRUE(r.host_file.is_default());
  CommandRecord copy = r;
  std::string text = "HOSTFILE(pub/*.txt)";
  ASSERT_FALSE(parse_keyword_pairs(text, copy));
  EXPECT_FALSE(copy.host_file.is_default());
  EXPECT_EQ(copy.host_file, "pub/*.txt");
  text = "HOSTFILE()";
  ASSERT_FALSE(parse_keyword_pairs(text, r));
  EXPECT_TRUE(r.host_file.missing()) << "an empty value given is asked for again";
}

}  // namespace
}  // namespace brimlet

namespace brimlet {
namespace {

TEST(Keywords, MirrorAndTransferChoices) {
  CommandRecord r = blank_record();
  std::string text = "EXCLUDE(*.tmp) exclude(cache) RESUME(yes) KEEPTIME(no) NEWER(y) MIRRORDELETE(y) DRYRUN(y)";
  EXPECT_EQ(parse_keyword_pairs(text, r).message, "");
  // Every EXCLUDE adds its pattern.
  EXPECT_EQ(r.exclude, "*.tmp\ncache");
  EXPECT_EQ(r.resume, kChoiceYes);
  EXPECT_EQ(r.keep_time, kChoiceNo);
  EXPECT_EQ(r.if_newer, 1);
  EXPECT_EQ(r.mirror_delete, 1);
  EXPECT_EQ(r.dry_run, 1);
  CommandRecord c = blank_record();
  EXPECT_EQ(apply(c, "CONTINUE", "no"), "");
  EXPECT_EQ(c.resume, kChoiceNo);
  EXPECT_EQ(apply(c, "EXCLUDE", ""), "An EXCLUDE pattern must not be empty.");
  // Patterns that together outgrow the field are refused, never cut.
  CommandRecord full = blank_record();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(apply(full, "EXCLUDE", std::string(120, 'a')), "");
  EXPECT_NE(apply(full, "EXCLUDE", std::string(120, 'b')), "");
  EXPECT_EQ(full.exclude.str().find('b'), std::string::npos);
}

// Seconds with up to three decimals, counts within their range; a refused
// value leaves the record as it was.
TEST(Keywords, RetriesAndTimeOuts) {
  struct {
    const char* keyword;
    const char* value;
    int want;  // milliseconds (a count for RETRIES); -1: refused
  } cases[] = {
      {"RETRIES", "0", 0},          {"RETRY", " 100 ", 100},       {"RETRIES", "101", -1},
      {"RETRIES", "1.5", -1},       {"RETRIES", "", -1},           {"RETRYWAIT", "0", 0},
      {"RETRYWAIT", "0.25", 250},   {"RETRYDELAY", ".5", 500},     {"RETRYWAIT", "3600", 3600000},
      {"RETRYWAIT", "3600.001", -1}, {"CONNECTTIMEOUT", "2", 2000}, {"CONNTIMEOUT", "0", -1},
      {"TIMEOUT", "0.001", 1},      {"TIMEOUT", "86400", 86400000}, {"SILENCETIMEOUT", "86401", -1},
      {"TIMEOUT", "1.", 1000},      {"TIMEOUT", ".", -1},          {"TIMEOUT", "1e3", -1},
      {"TIMEOUT", "99999999999", -1},
  };
  for (const auto& c : cases) {
    CommandRecord r = blank();
    const std::string message = apply(r, c.keyword, c.value);
    const std::string_view row = find_keyword(c.keyword);
    const int got = row == "RETRIES"     ? (r.retries_given ? r.retries : -1)
                    : row == "RETRYWAIT" ? (r.retry_wait_given ? r.retry_wait_ms : -1)
                    : row == "CONNECTTIMEOUT" ? (r.connect_timeout_ms ? r.connect_timeout_ms : -1)
                                              : (r.silence_timeout_ms ? r.silence_timeout_ms : -1);
    EXPECT_EQ(got, c.want) << c.keyword << " " << c.value;
    EXPECT_EQ(message.empty(), c.want >= 0) << c.keyword << " " << c.value << ": " << message;
    if (c.want < 0) {
      EXPECT_EQ(message.rfind("Invalid value for " + std::string(row) + " (", 0), 0u) << message;
    }
  }
}

}  // namespace
}  // namespace brimlet
