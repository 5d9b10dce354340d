// Mail files that mail programs read: the mbox entry (its "From " line, LF
// line ends, mboxrd escaping), Maildir delivery, and the dates they use.
// What is written is read back with Python's mailbox module.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>

#include "harness/harness.h"
#include "mail/readback.h"
#include "mailbox/mail_date.h"
#include "mailbox/mail_file.h"
#include "mailbox/mail_lock.h"
#include "mailbox/maildir.h"
#include "mailbox/mbox_writer.h"

namespace brimlet {
namespace {

// Puts the same sample messages through both mail stores and compares the files with expected text
// and with what Python reads back. For mbox, MboxFormatter turns CR LF pieces into an escaped LF
// entry, and MboxWriter passes such entries to a MailSink, which appends them and can undo them.
// For Maildir, MaildirMessage writes under tmp and commit moves the file to new. Lock tests cover
// runs that share a file, and date tests cover the parsing and printing that "From " lines and
// Date headers rest on. This constant is the retrieval time, used when a message has no usable
// date.
constexpr std::int64_t kRetrieved = 1700000000;  // Tue Nov 14 22:13:20 2023 UTC

// Messages as the POP3 client hands them over: unstuffed, CR LF.
const std::vector<std::string> kMessages = {
    "Return-Path: <bounce@lists.example.test>\r\n"
    "From: Alice Example <alice@example.test>\r\n"
    "Date: Thu, 24 Dec 2026 13:05:09 +0100\r\n"
    "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?=\r\n"
    "\r\n"
    "From the start of a line\r\n"
    ">From already quoted\r\n"
    ">>From twice\r\n"
    "From\r\n"
    "Fro\r\n"
    ".a line that began with a dot\r\n"
    "..two dots\r\n"
    "8-bit: \xc3\xa4\xc3\xb6\xc3\xbc \xff\r\n"
    "bare\rCR inside\r\n"
    "\r\n"
    "From after an empty line\r\n"
    "last line without a line end",
    "From: \"Bob, the Builder\"\r\n <bob@example.test>\r\nSubject: no date\r\n\r\nbody\r\n",
    "Return-Path: <>\r\nFrom: postmaster@x.test\r\nDate: 1 Jan 2001 00:00 GMT\r\n\r\nbounce\r\n",
    "Subject: only a header\r\n",
    "",
    "From: carol@example.test\nDate: yesterday\n\nFrom here\n",
    "Return-Path: <a b@x.test>\r\nFrom: dave@example.test (Dave)\r\n\r\n>\r\n>F\r\n",
};

// Entry i belongs to kMessages[i]. The sender is the Return-Path, else the From address, else
// MAILER-DAEMON. An empty path "<>" gives MAILER-DAEMON even though a From header follows, while a
// path with a blank in it is passed over for From. Dates are turned into UTC, so 13:05:09 +0100
// becomes 12:05:09; a missing or unreadable date gives way to kRetrieved.
const std::vector<std::string> kFromLines = {
    "From bounce@lists.example.test Thu Dec 24 12:05:09 2026",
    "From bob@example.test Tue Nov 14 22:13:20 2023",
    "From MAILER-DAEMON Mon Jan  1 00:00:00 2001",
    "From MAILER-DAEMON Tue Nov 14 22:13:20 2023",
    "From MAILER-DAEMON Tue Nov 14 22:13:20 2023",
    "From carol@example.test Tue Nov 14 22:13:20 2023",
    "From dave@example.test Tue Nov 14 22:13:20 2023",
};

std::string lf_only(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A CR is dropped just when an LF follows, so the bare CR inside a line survives, as it must
    // in the stores.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// Feeds the text in random pieces of 1..max_piece bytes.
template <class Feed>
void in_pieces(const std::string& text, std::mt19937& rng, std::size_t max_piece, Feed feed) {
  std::size_t at = 0;
  while (at < text.size()) {
    // At least one byte is taken, so the loop ends, and min keeps the last piece within the text.
    // For an empty text feed is not called at all.
    std::size_t n = std::min(text.size() - at, 1 + rng() % max_piece);
    feed(std::string_view(text).substr(at, n));
    at += n;
  }
}

std::string formatted(const std::string& message, std::mt19937& rng, std::size_t max_piece,
                      std::size_t limit = MboxFormatter::kHeaderLimit) {
  // finish has to follow the last feed: it completes a last line without a line end and adds the
  // empty line after the entry. For the empty message it is the sole call, and the "From " line
  // comes from there.
  MboxFormatter f(kRetrieved, limit);
  std::string out;
  in_pieces(message, rng, max_piece, [&](std::string_view piece) { f.feed(piece, out); });
  f.finish(out);
  return out;
}

TEST(Mbox, EntryIsEscapedLfTextWithItsFromLine) {
  std::mt19937 rng(1);
  // A line of any number of ">" followed by "From " gets one more ">", so a reader can undo it by
  // taking one away. "From" without the blank and "Fro" stay as they are. The two newlines at the
  // end are the missing line end and the empty line that separates entries.
  const std::string want =
      "From bounce@lists.example.test Thu Dec 24 12:05:09 2026\n"
      "Return-Path: <bounce@lists.example.test>\n"
      "From: Alice Example <alice@example.test>\n"
      "Date: Thu, 24 Dec 2026 13:05:09 +0100\n"
      "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?=\n"
      "\n"
      ">From the start of a line\n"
      ">>From already quoted\n"
      ">>>From twice\n"
      "From\n"
      "Fro\n"
      ".a line that began with a dot\n"
      "..two dots\n"
      "8-bit: \xc3\xa4\xc3\xb6\xc3\xbc \xff\n"
      "bare\rCR inside\n"
      "\n"
      ">From after an empty line\n"
      "last line without a line end\n"
      "\n";
  EXPECT_EQ(formatted(kMessages[0], rng, 1 << 20), want);
  // The empty message still makes an entry: its "From " line, no text, and the separating empty
  // line.
  EXPECT_EQ(formatted(kMessages[4], rng, 1 << 20), kFromLines[4] + "\n\n");
  // Lines of ">" and ">F" begin like quoted "From " lines but are not, so they pass unchanged.
  EXPECT_EQ(formatted(kMessages[6], rng, 1 << 20), kFromLines[6] + "\n" + lf_only(kMessages[6]) + "\n");
}

TEST(Mbox, FromLineAndTextDoNotDependOnChunking) {
  std::mt19937 rng(2);
  for (std::size_t i = 0; i < kMessages.size(); ++i) {
    std::string whole = formatted(kMessages[i], rng, 1 << 20);
    EXPECT_EQ(whole.substr(0, whole.find('\n')), kFromLines[i]) << i;
    // Small pieces split a CR from its LF, the word "From" and header names, so the formatter has
    // to carry its state from one feed to the next. The "From " line comes first in the output but
    // is made from headers that arrive later.
    for (std::size_t piece : {1u, 2u, 3u, 5u, 64u}) {
      EXPECT_EQ(formatted(kMessages[i], rng, piece), whole) << "message " << i << " pieces " << piece;
    }
  }
}

TEST(Mbox, HeaderBlockPastTheLimitIsNotHeldButKept) {
  std::mt19937 rng(3);
  // The limit (50) falls inside the From header: only the whole lines
  // before it count, however the message arrives.
  const std::string message = "Date: Fri, 2 Jan 2026 10:00:00 +0000\r\nFrom: late@example.test\r\nX-Long: " +
                              std::string(500, 'a') + "\r\n\r\nFrom body\r\n";
  for (std::size_t piece : {1u, 2u, 3u, 7u, 1000u}) {
    // Passing the limit affects the "From " line alone. The 500-character header comes through
    // whole, and the body line after it is still escaped.
    EXPECT_EQ(formatted(message, rng, piece, 50),
              "From MAILER-DAEMON Fri Jan  2 10:00:00 2026\n"
              "Date: Fri, 2 Jan 2026 10:00:00 +0000\nFrom: late@example.test\nX-Long: " +
                  std::string(500, 'a') + "\n\n>From body\n\n")
        << "pieces of " << piece;
  }
}

TEST(Mbox, HeaderFieldsAreUnfoldedAndFoundByName) {
  // The subject has a lower-case name, a blank before its colon, a folded value and a blank at its
  // end. The lookup ignores case, and unfolding removes the line end but keeps the tab.
  const std::string block = "Received: x\r\nsubject :  two\r\n\tlines \r\nFrom: a@b\r\n\r\nDate: body\r\n";
  EXPECT_EQ(header_field(block, "Subject"), "two\tlines");
  EXPECT_EQ(header_field(block, "from"), "a@b");
  EXPECT_EQ(header_field(block, "Date"), std::nullopt);  // a body line is no header
  // The whole name must match, so "Receive" does not find "Received".
  EXPECT_EQ(header_field(block, "Receive"), std::nullopt);
  // A header that is present but empty gives an empty string, which differs from the nullopt for a
  // missing one.
  EXPECT_EQ(header_field("X-Empty:\n", "X-Empty"), "");
}

TEST(Mbox, ReadsBackMessageForMessageWithPython) {
  test::ScratchDir dir;
  const std::string path = dir.file("inbox");
  std::mt19937 rng(4);
  for (const auto& message : kMessages) {
    // The sink is opened and closed anew for each message, so entries have to be appended to what
    // the file already holds, as over several runs.
    MailSink sink;
    ASSERT_EQ(sink.open(path), 0);
    sink.begin();
    MboxWriter writer(sink, kRetrieved);
    in_pieces(message, rng, 9, [&](std::string_view piece) { ASSERT_TRUE(writer.write(piece)); });
    // The writer must finish before the sink keeps: finish hands over the entry's last bytes, and
    // keep settles the message begun by begin.
    ASSERT_TRUE(writer.finish());
    ASSERT_TRUE(sink.keep(true));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<std::string> froms;
  // For an mbox the last argument receives the "From " lines without the word "From ", which is
  // why it is put back in the comparison below.
  std::vector<std::string> got = test::readback_messages("mbox", path, dir.file("out"), &froms);
  ASSERT_EQ(got.size(), kMessages.size());
  for (std::size_t i = 0; i < kMessages.size(); ++i) {
    std::string want = lf_only(kMessages[i]);
    // An mbox entry ends with a line end, so a message without one reads back with one added. An
    // empty message stays empty.
    if (!want.empty() && want.back() != '\n') want.push_back('\n');
    EXPECT_EQ(got[i], want) << "message " << i;
    EXPECT_EQ("From " + froms[i], kFromLines[i]) << "message " << i;
  }
}

TEST(Mbox, MessageUndoneInTheMiddleLeavesNoPartOfItself) {
  test::ScratchDir dir;
  const std::string path = dir.file("inbox");
  {
    // One kept message comes first, so the undo has to cut back to the end of older mail and not
    // to an empty file.
    MailSink sink;
    ASSERT_EQ(sink.open(path), 0);
    sink.begin();
    MboxWriter writer(sink, kRetrieved);
    writer.write(kMessages[1]);
    writer.finish();
    ASSERT_TRUE(sink.keep(false));
  }
  const std::string before = test::read_file(path);
  {
    MailSink sink;
    ASSERT_EQ(sink.open(path), 0);
    sink.begin();
    MboxWriter writer(sink, kRetrieved);
    // More than the writer holds back, so part of it reached the file.
    writer.write("From: x@y\r\n\r\n" + std::string(200000, 'x') + "\r\n");
    // Neither finish nor keep was called, so the entry is still open and undo removes what it
    // wrote.
    sink.undo();
  }
  EXPECT_EQ(test::read_file(path), before);
}

// A writer that ignores the lock appends while a message goes in: undoing
// the message would cut the other's bytes off too, so both stay and the
// undo says so.
TEST(Mbox, UndoNeverCutsOffWhatAnotherWriterAppended) {
  test::ScratchDir dir;
  const std::string path = dir.file("inbox");
  test::write_file(path, "old mail\n");
  MailSink sink;
  ASSERT_EQ(sink.open(path), 0);
  sink.begin();
  // Written straight to the sink, without an MboxWriter, so these exact bytes are in the file
  // before the other writer adds its own.
  ASSERT_TRUE(sink.write("From x@y Sat Jan  1 00:00:00 2000\npartial"));
  // A second descriptor opened for appending plays the other program; it asks for no lock.
  int other = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::write(other, "\nFrom them\n", 11), 11);
  ::close(other);
  sink.undo();
  EXPECT_TRUE(sink.take_undo_refused());
  // take_undo_refused clears the flag as it reads it, so one refused undo is reported once.
  EXPECT_FALSE(sink.take_undo_refused()) << "told once";
  EXPECT_EQ(test::read_file(path), "old mail\nFrom x@y Sat Jan  1 00:00:00 2000\npartial\nFrom them\n");
}

// The locks, seen from one process (each holder its own descriptor, as two
// runs would be).
TEST(MailLocks, OneHolderAtATimeAndNothingLeftBehind) {
  test::ScratchDir dir;
  const std::string path = dir.file("inbox");
  {
    MailFileLock first, second;
    ASSERT_EQ(first.acquire(path, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new mail file is private";
    // The lock file beside the mail file holds the process id of its holder and a newline.
    EXPECT_EQ(test::read_file(path + ".lock"), std::to_string(::getpid()) + "\n");
    const auto started = std::chrono::steady_clock::now();
    // With a wait of 200 ms the second lock keeps trying before it gives up. The check below asks
    // for 150 ms, which leaves room for timer differences.
    EXPECT_EQ(second.acquire(path, 200), kLockBusy);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150)) << "it waited first";
    first.release();
    EXPECT_FALSE(test::file_exists(path)) << "made by the run and still empty: gone again";
    EXPECT_FALSE(test::file_exists(path + ".lock"));
    ASSERT_EQ(second.acquire(path, 0), 0);
    // The file has contents when second goes out of scope, so its release removes the lock file
    // but has to leave the mail file.
    test::write_file(path, "mail\n");
  }
  EXPECT_EQ(test::read_file(path), "mail\n") << "a file with something in it stays";
  EXPECT_FALSE(test::file_exists(path + ".lock"));

  const std::string state = dir.file(".inbox.uidl");
  // Two locks use one account and the third another, on the same state file. The account decides
  // who has to wait.
  StateFileLock a, again, b;
  ASSERT_EQ(a.acquire(state, "a@h", 0), 0);
  EXPECT_EQ(again.acquire(state, "a@h", 100), kLockBusy) << "one run per account";
  EXPECT_EQ(b.acquire(state, "b@h", 0), 0) << "other accounts go on";
  {
    // Holding an account is not enough to rewrite the file the accounts share; a turn is needed as
    // well. The turn ends with its scope, after which b gets one.
    StateFileLock::Rewrite turn = a.rewrite(0);
    EXPECT_TRUE(turn.held());
    EXPECT_FALSE(b.rewrite(100).held()) << "one rewrite at a time";
  }
  EXPECT_TRUE(b.rewrite(0).held());
  struct stat st {};
  ASSERT_EQ(::stat((state + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  DIR* d = ::opendir(directory.c_str());
  // A directory that cannot be opened gives an empty list.
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

TEST(Maildir, NamesAndCreation) {
  test::ScratchDir dir;
  // A trailing slash marks a Maildir even before it exists, so a new one can be asked for by name.
  // Without the slash the directory must already hold cur, new and tmp.
  EXPECT_TRUE(is_maildir_path(dir.file("new-one/")));
  EXPECT_FALSE(is_maildir_path(dir.file("new-one")));
  ASSERT_EQ(create_maildir(dir.file("md/")), 0);
  EXPECT_EQ(create_maildir(dir.file("md")), 0) << "an existing Maildir is fine";
  EXPECT_TRUE(is_maildir_path(dir.file("md")));
  for (const char* sub : {"md", "md/cur", "md/new", "md/tmp"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.file(sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  ASSERT_EQ(::mkdir(dir.file("plain").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.file("plain/new").c_str(), 0700), 0);
  EXPECT_FALSE(is_maildir_path(dir.file("plain"))) << "a directory without cur and tmp";
  dir.write("file", "x");
  EXPECT_FALSE(is_maildir_path(dir.file("file")));
  EXPECT_NE(create_maildir(dir.file("file/")), 0);
  // Just the Maildir and its three subdirectories are made; missing parents are an error.
  EXPECT_NE(create_maildir(dir.file("no/such/parent/")), 0);
  // Two names made by one process, one directly after the other, must already differ.
  EXPECT_NE(maildir_unique_name(), maildir_unique_name());
}

TEST(Maildir, DeliversWholeMessagesThatPythonReadsBack) {
  test::ScratchDir dir;
  const std::string md = dir.file("Maildir/");
  ASSERT_EQ(create_maildir(md), 0);
  std::mt19937 rng(5);
  for (std::size_t i = 0; i < kMessages.size(); ++i) {
    MaildirMessage m;
    ASSERT_EQ(m.open(md), 0);
    // An open message is a single file in tmp, so a mail program looking in new does not see half
    // a message.
    EXPECT_EQ(names_in(dir.file("Maildir/tmp")).size(), 1u);
    in_pieces(kMessages[i], rng, 9, [&](std::string_view piece) { ASSERT_TRUE(m.write(piece)); });
    // Even and odd messages try both values of the commit flag; the outcome must be the same.
    ASSERT_TRUE(m.commit(i % 2 == 0));
    EXPECT_EQ(m.path().rfind(dir.file("Maildir/new/"), 0), 0u) << m.path();
    struct stat st {};
    ASSERT_EQ(::stat(m.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_TRUE(names_in(dir.file("Maildir/tmp")).empty());
  EXPECT_EQ(names_in(dir.file("Maildir/new")).size(), kMessages.size());

  std::vector<std::string> subdirs;
  std::vector<std::string> got = test::readback_messages("maildir", md, dir.file("out"), &subdirs);
  std::vector<std::string> want;
  // Unlike mbox, Maildir needs no ">" escaping and adds no final line end, so changing CR LF to LF
  // is the whole difference.
  for (const auto& m : kMessages) want.push_back(lf_only(m));
  // The file names decide the order in which messages are read back, so both lists are sorted
  // before they are compared.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // For a Maildir the last argument of the readback receives the subdirectory each message was
  // found in.
  for (const auto& s : subdirs) EXPECT_EQ(s, "new");
}

TEST(Maildir, UnfinishedMessageLeavesNothing) {
  test::ScratchDir dir;
  const std::string md = dir.file("md");
  ASSERT_EQ(create_maildir(md), 0);
  {
    // Going out of scope without commit has to remove the file in tmp, also when part of the text
    // has reached the disk.
    MaildirMessage m;
    ASSERT_EQ(m.open(md), 0);
    m.write(std::string(300000, 'x'));  // past what is held back
  }
  {
    MaildirMessage m;
    ASSERT_EQ(m.open(md), 0);
    m.write("a\r\n");
    m.abort();
    // After abort there is nothing left to deliver, so commit reports failure and puts nothing
    // into new.
    EXPECT_FALSE(m.commit(false));
  }
  EXPECT_TRUE(names_in(md + "/tmp").empty());
  EXPECT_TRUE(names_in(md + "/new").empty());
  MaildirMessage none;
  // open does not create a Maildir; create_maildir has to come first.
  EXPECT_EQ(none.open(dir.file("missing")), ENOENT);
}

TEST(HeaderDate, ParsesHeaderDates) {
  const std::int64_t base = 1798113909;  // Thu, 24 Dec 2026 12:05:09 UTC
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"Thu, 24 Dec 2026 13:05:09 +0100", base},
      {"24 Dec 2026 13:05:09 +0100", base},
      {"Thu,24 Dec 2026 13:05:09 +0100 (CET)", base},
      {"  Thu, 24 Dec 2026\r\n 13:05:09\t+0100  ", base},
      {"Thu, 24 dec 2026 07:05:09 -0500", base},
      {"Thu, 24 December 2026 07:05:09 EST", base},
      {"Thu, 24 Dec 26 12:05:09 GMT", base},
      {"Thu, 24 Dec 126 12:05:09 UT", base},
      {"Thu, 24 Dec 2026 12:05:09", base},
      {"Thu, 24 Dec 2026 12:05:09 Z", base},
      {"Thu, 24 Dec 2026 12:05:09 -0000 extra words", base},
      {"Thu, 24 Dec 2026 12:05 +0000", base - 9},
      {"Thu Dec 24 12:05:09 2026", base},
      {"(a (nested) comment) 24 Dec 2026 (x\\)y) 12:05:09 +0000", base},
      {"Thu, 1 Jan 1970 00:00:00 +0000", 0},
      {"Sat, 31 Dec 2016 23:59:60 +0000", 1483228800},
      {"Thu, 24 Dec 99 12:05:09 +0000", 946037109},
      {"Thu, 29 Feb 2024 00:00:00 +0000", 1709164800},
      {"Thu, 29 Feb 2023 00:00:00 +0000", std::nullopt},
      {"Thu, 32 Dec 2026 12:05:09 +0000", std::nullopt},
      {"Thu, 24 Dex 2026 12:05:09 +0000", std::nullopt},
      {"Thu, 24 Dec 2026 24:00:00 +0000", std::nullopt},
      {"Thu, 24 Dec 2026 12:60:00 +0000", std::nullopt},
      {"Thu, 24 Dec 2026 12:05:09 +01", std::nullopt},
      {"Thu, 24 Dec 2026 12:05:09 +0160", std::nullopt},
      {"Thu, 24 Dec 2026 12:05:09 XYZ", std::nullopt},
      {"Thu, 24 Dec 2026 12-05-09 +0000", std::nullopt},
      {"Thu, 24 Dec 1899 12:05:09 +0000", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
      {"Thu, 24 Dec 12345 12:05:09 +0000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mail_date(c.text), c.seconds) << c.text;
  // The same date with fewer blanks is accepted, so it is the length of the text that refuses it.
  EXPECT_EQ(parse_mail_date(std::string(300, ' ') + "24 Dec 2026 12:05:09"), std::nullopt);
}

TEST(HeaderDate, AsctimeFormInUtc) {
  EXPECT_EQ(asctime_utc(1798113909), "Thu Dec 24 12:05:09 2026");
  // A one-digit day is padded with a blank, not a zero, which keeps the text at a fixed width.
  EXPECT_EQ(asctime_utc(0), "Thu Jan  1 00:00:00 1970");
  EXPECT_EQ(asctime_utc(-1), "Wed Dec 31 23:59:59 1969");
  EXPECT_EQ(asctime_utc(951782400), "Tue Feb 29 00:00:00 2000");
  EXPECT_EQ(asctime_utc(-2208988800LL), "Mon Jan  1 00:00:00 1900");
  // Times before 1900 are held at its first second, so the result is the same as in the line
  // above.
  EXPECT_EQ(asctime_utc(-99999999999LL), "Mon Jan  1 00:00:00 1900");
  EXPECT_EQ(asctime_utc(253402300799LL), "Fri Dec 31 23:59:59 9999");
  // Day 0 is 1 Jan 1970. 29 Feb 2000 is 951782400 / 86400 = day 11016, so 1 March is 11017, which
  // shows that 2000 is counted as a leap year.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
}

// Sets TZ for one test and puts it back afterwards.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    // The old value is copied into old_ before setenv, because the pointer from getenv may not
    // outlast the change. tzset then makes the C library read the new zone.
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    // TZ that was not set is removed again instead of being left empty, since an empty value is
    // not the same as none.
    if (had_) ::setenv("TZ", old_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Keeps an unset TZ apart from one set to an empty string; old_ alone could not.
  bool had_ = false;
  std::string old_;
};

TEST(HeaderDate, DateHeaderInLocalTimeWithItsOffset) {
  struct Case {
    const char* zone;
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1798113909, "Thu, 24 Dec 2026 13:05:09 +0100"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1782302709, "Wed, 24 Jun 2026 14:05:09 +0200"},
      {"EST5EDT,M3.2.0,M11.1.0", 1798113909, "Thu, 24 Dec 2026 07:05:09 -0500"},
      {"IST-5:30", 1798113909, "Thu, 24 Dec 2026 17:35:09 +0530"},
      {"UTC0", 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
  };
  for (const auto& c : cases) {
    // The zone lasts for one turn of the loop, so each case starts from the original TZ.
    LocalZone zone(c.zone);
    std::string text = rfc5322_local_date(c.seconds);
    EXPECT_EQ(text, c.text) << c.zone;
    // The offset in the text makes up for the local time, so parsing gives the original seconds in
    // every zone listed.
    EXPECT_EQ(parse_mail_date(text), c.seconds) << "reads back";
  }
}

}  // namespace
}  // namespace brimlet
