#include "core/control_file.h"

#include <gtest/gtest.h>

#include "harness/harness.h"

namespace brimlet {
namespace {

// One line and what it should split into. In rows with ok false the last three strings are fillers
// and are not compared.
struct SplitCase {
  const char* text;
  RecordForm form;
  bool empty_is_error;
  bool ok;
  const char* first;
  const char* second;
  const char* rest;
};

TEST(ControlFile, RecordForms) {
  using F = RecordForm;
  // The rows also fix how rest starts: after a quoted second name the blank is kept ("
  // TYPE(ascii)"), after a bare one it is gone ("c"). one_name_alone drops what follows the name,
  // and recipient keeps the blanks inside a name that a tab follows.
  const SplitCase cases[] = {
      {"  \"my file\" \"host file\" TYPE(ascii)", F::two_names, false, true, "my file",
       "host file", " TYPE(ascii)"},
      {" a b", F::two_names, false, true, "a", "b", ""},
      {" a b c", F::two_names, false, true, "a", "b", "c"},
      {" a", F::two_names, false, false, "", "", ""},
      {" \"a b", F::two_names, false, false, "", "", ""},
      {" a \"b c", F::two_names, false, true, "a", "b c", ""},
      {" a x\"y", F::two_names, false, true, "a", "x y", ""},
      {" *.txt", F::one_name_with_keywords, false, true, "*.txt", "", ""},
      {" mail.txt HEADERS(y)", F::one_name_with_keywords, true, true, "mail.txt", "",
       "HEADERS(y)"},
      {"   ", F::one_name_with_keywords, true, false, "", "", ""},
      {" old.txt", F::one_name_alone, true, true, "old.txt", "", ""},
      {" old.txt TYPE(a)", F::one_name_alone, true, true, "old.txt", "", ""},
      {"    ", F::one_name_alone, true, false, "", "", ""},
      {" Anna Smith <anna@example.org>\tSUBJECT(Hello)", F::recipient, true, true,
       "Anna Smith <anna@example.org>", "", "SUBJECT(Hello)"},
      {" bob@example.org ", F::recipient, true, true, "bob@example.org", "", ""},
      {" \t SUBJECT(x)", F::recipient, true, false, "", "", ""},
  };
  for (const auto& c : cases) {
    ControlRecord out;
    bool ok = split_control_record(c.text, c.form, c.empty_is_error, out);
    EXPECT_EQ(ok, c.ok) << "[" << c.text << "]";
    // EXPECT_EQ lets the test go on, so a failed or refused split is left here before its output
    // is compared.
    if (!ok || !c.ok) continue;
    EXPECT_EQ(out.first, c.first) << c.text;
    EXPECT_EQ(out.second, c.second) << c.text;
    EXPECT_EQ(out.rest, c.rest) << c.text;
  }
}

TEST(ControlFile, PrepassCountsRecordsAndAppliesKeywordLines) {
  test::ScratchDir dir;
  // Four lines count as records: "FILE:", "File:", "to:" and the "file:" line with 1100 characters
  // after it, so letter case does not matter. HOST is set more than once to show that the last one
  // wins, over the command line too.
  dir.write("ctl", "\xEF\xBB\xBF" "FILE: a b\n"  // a byte-order mark is no part of the line
                   "File: c d\n"
                   "  HOST(spaced)\n"
                   "/* HOST(commented)\n"
                   "to: someone@example.org\n"
                   "no parenthesis here\n"
                   "userid(anna) port(2121)\r\n"
                   "file:" + std::string(1100, 'x') + "\n"
                   "HOST(last)\n");
  CommandRecord r{};
  r.control_file.set(dir.file("ctl"));
  r.host.set("from-command-line");
  EXPECT_EQ(control_file_prepass(r), 0);
  EXPECT_EQ(r.record_count, 4);
  EXPECT_EQ(r.host, "last");
  EXPECT_EQ(r.userid, "anna");
  EXPECT_EQ(r.port, 2121);

  CommandRecord missing{};
  missing.control_file.set(dir.file("nope"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(control_file_prepass(missing), 20);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error reading control file (" + dir.file("nope") + ")");

  // A keyword line sets values for every record: one that is refused ends
  // the command before anything runs.
  struct {
    const char* content;
    const char* said;
  } refused[] = {
      {"file: a b\n file: not a record (but a keyword line)\n",
       "Keyword file: not a record is not valid.\n--->  file: not a record (but a keyword line)"},
      {"TYPE(ascii) LOCALDIRECTROY(/srv)\nfile: a b\n",
       "Keyword LOCALDIRECTROY is not valid. Did you mean LOCALDIRECTORY?\n"
       "---> TYPE(ascii) LOCALDIRECTROY(/srv)"},
      {"PORT(0)\n", "Invalid port (0).\n---> PORT(0)"},
  };
  // In the first row the blank before the second "file:" makes that line a keyword line, so its
  // text is read as a keyword and refused.
  for (const auto& c : refused) {
    dir.write("bad", c.content);
    CommandRecord bad{};
    bad.control_file.set(dir.file("bad"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(control_file_prepass(bad), 5) << c.content;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.said);
  }

  // UTF-16 is no text the records could be read from.
  for (const char* mark : {"\xFF\xFE", "\xFE\xFF"}) {
    // The explicit length 10 is needed because the text holds NULs; without it the string would
    // end after "f". The same little-endian bytes follow both marks, so the second file does not
    // match its mark and is still refused.
    dir.write("wide", std::string(mark) + std::string("f\0i\0l\0e\0:\0", 10));
    CommandRecord wide{};
    wide.control_file.set(dir.file("wide"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(control_file_prepass(wide), 20);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error reading control file (" + dir.file("wide") + "): not a text file.");
  }
}

TEST(ControlFile, RecordWalkNumbersReportsAndVisits) {
  test::ScratchDir dir;
  // The walk refuses a record this long, though the prepass counts one of similar length.
  // HOST(tail) at its end shows whether the log repeats the whole line.
  std::string long_line = "file: a " + std::string(1100, 'b') + " HOST(tail)";
  dir.write("ctl", "file: one two\n"
                   "to: skipped@example.org\n"
                   "file: lonely\n" +
                       long_line +
                       "\n"
                       "file: \"x y\" z TYPE(ascii)\n");
  CommandRecord r{};
  r.control_file.set(dir.file("ctl"));
  r.message_file.set(dir.file("log"));
  std::vector<int> numbers;
  std::vector<std::string> seconds;
  // Records 2 and 3 are malformed and never reach the visitor but keep their numbers, so it sees 1
  // and 4; the "to:" line gets no number. The walk itself still returns 0.
  int rc = for_each_control_record(r, "file:", RecordForm::two_names, false,
                                   [&](int n, const ControlRecord& f, const std::string&) {
                                     numbers.push_back(n);
                                     seconds.push_back(f.second);
                                     // Keywords go into a copy, so TYPE(ascii) of one record
                                     // cannot leak into the next or into r.
                                     CommandRecord copy = r;
                                     EXPECT_FALSE(apply_record_keywords(copy, f.rest));
                                     if (n == 4) { EXPECT_EQ(copy.ascii_mode, 1); }
                                     if (n == 1) { EXPECT_EQ(copy.ascii_mode, 0); }
                                   });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(numbers, (std::vector<int>{1, 4}));
  EXPECT_EQ(seconds, (std::vector<std::string>{"two", "z"}));
  bool stamped = false;
  std::string log = test::without_time_stamps(dir.read("log"), &stamped);
  EXPECT_TRUE(stamped);
  EXPECT_NE(log.find("Control file record [2] is not formatted correctly.\n---> file: lonely\n"),
            std::string::npos);
  EXPECT_NE(log.find("Control file record [3] is not formatted correctly.\n"), std::string::npos);
  EXPECT_EQ(log.find("tail"), std::string::npos);

  r.control_file.set(dir.file("gone"));
  EXPECT_EQ(for_each_control_record(r, "file:", RecordForm::two_names, false,
                                    [](int, const ControlRecord&, const std::string&) {}),
            20);
  EXPECT_NE(dir.read("log").find("Error reading control file (" + dir.file("gone") + ")"),
            std::string::npos);
}

TEST(ControlFile, ShownLinesHoldNoPassword) {
  // The mask is eight stars for "secret" and "s3" alike, so it does not tell the length. A keyword
  // without its closing parenthesis is masked to the end of the line, and "pw.txt" stays because
  // no parenthesis follows the word.
  struct {
    const char* line;
    const char* shown;
  } cases[] = {
      {"file: a b PASSWORD(secret) TYPE(a)", "file: a b PASSWORD(********) TYPE(a)"},
      {"USERID(anna) pw(s3) TPYE(x)", "USERID(anna) pw(********) TPYE(x)"},
      {"file: \"x y\"PASS(open", "file: \"x y\"PASS(********"},
      {"(pw(x)", "(pw(x)"},  // the value of an empty keyword, as the parser reads it
      {"file: a.txt pw.txt", "file: a.txt pw.txt"},
      {"HOST(pw(x))", "HOST(pw(x))"},  // a value, not a keyword
  };
  for (const auto& c : cases) EXPECT_EQ(without_passwords(c.line), c.shown) << c.line;
}

// The drivers' walk: the first failure in file order, a record that is not
// formatted correctly counting as 5; 0 only when every record succeeded.
TEST(ControlFile, RecordRunEndsWithTheFirstFailure) {
  test::ScratchDir dir;
  CommandRecord r{};
  r.control_file.set(dir.file("ctl"));
  r.message_file.set("none");
  struct {
    const char* content;
    std::vector<int> results;  // what the visits return, in order
    // In the fourth row the malformed second record gives 5, which comes before the 82 of the
    // third. The 256 must come back whole, not cut to eight bits.
    int expected;
  } cases[] = {
      {"file: a b\nfile: c d\nfile: e f\n", {0, 0, 0}, 0},
      {"file: a b\nfile: c d\nfile: e f\n", {0, 80, 0}, 80},
      {"file: a b\nfile: c d\nfile: e f\n", {0, 80, 76}, 80},
      {"file: a b\nfile: lonely\nfile: e f\n", {0, 82}, 5},
      {"file: a b\n", {256}, 256},
      {"no records\n", {}, 0},
  };
  for (const auto& c : cases) {
    dir.write("ctl", c.content);
    std::size_t next = 0;
    int rc = run_control_records(r, "file:", RecordForm::two_names, false,
                                 [&](int, const ControlRecord&, const std::string&) {
                                   return next < c.results.size() ? c.results[next++] : -1;
                                 });
    EXPECT_EQ(rc, c.expected) << c.content;
    EXPECT_EQ(next, c.results.size()) << c.content << ": every record ran";
  }
}

}  // namespace
}  // namespace brimlet
