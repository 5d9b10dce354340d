// POP3 mailbox commands and retrieval against the scripted peer, through
// the library: each case a mailbox's dialogue, the client's result, its
// messages and the mail file it leaves.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "harness/drivers.h"
#include "mail/mail_script.h"
#include "net/limits.h"
#include "pop3/pop3.h"
#include "pop3/pop3_drivers.h"

namespace brimlet {
namespace {

using test::Peer;
using test::Pop3Box;
using test::ScratchDir;
using test::ScriptCase;

// The header block and its empty line are built here; the body has to bring its own CR LF at the
// end.
std::string message(int n, const std::string& body) {
  return "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) +
         "@x.example>\r\nTo: me@y.example\r\nSubject: Number " + std::to_string(n) +
         "\r\nX-Junk: dropped\r\n\r\n" + body;
}

std::vector<std::string> three_messages() {
  // Message 2 has lines that begin with dots, which travel stuffed and must come back as written.
  // Message 3 is over 300000 bytes, so its response is long.
  return {message(1, "first body\r\n"), message(2, "From here on it is\r\n.a dot line\r\n..two dots\r\n"),
          message(3, std::string(300000, 'y') + "\r\nend\r\n")};
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search goes on one character after each match, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// These wrappers give the drivers the one-argument form that the case lists hold. A run that
// succeeds returns the number of messages negated, as -3 for three; the failures below return
// positive codes such as 182.
int retrieve(CommandRecord& r) { return run_driver(email_retrieve, r); }
int waiting(CommandRecord& r) { return run_driver(mail_waiting, r); }
int erase(CommandRecord& r) { return run_driver(email_delete, r); }

// A missing file reads as empty text. A case that must tell the two apart asks exists() itself, as
// no_mail_file does.
std::string mail_of(const ScratchDir& d) { return d.exists("mail.txt") ? d.read("mail.txt") : ""; }
std::string log_of(const ScratchDir& d) { return d.exists("messages.txt") ? d.read("messages.txt") : ""; }

class Pop3Case : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(Pop3Case, PlaysScript) {
  test::play_mail_case(GetParam(), [](int port, const ScratchDir& d) { return test::retrieve_record(port, d); });
}

// Objects in one source file are initialised in the order they are defined, so this box and the
// others have to stand above the case lists, which call their members while they are being built.
const Pop3Box kThree(three_messages());
// The same with a smaller third message, its responses in small pieces.
const std::vector<std::string> kThreeSmall = {three_messages()[0], three_messages()[1],
                                              message(3, std::string(3000, 'y') + "\r\nend\r\n")};
const Pop3Box kThreeInPieces(kThreeSmall, true);

// Each banner line, then the message as it was sent.
auto banners_and_messages(std::vector<std::string> msgs) {
  // Captured by value, because the check runs long after this function has returned and its
  // parameter is gone.
  return [=](const ScratchDir& d, Peer&) {
    const std::string got = mail_of(d);
    for (int n = 1; n <= 3; ++n) {
      std::size_t at = got.find(" Message [" + std::to_string(n) + " of 3] =-=-=-=-=-=-\r\n");
      ASSERT_NE(at, std::string::npos) << n;
      // The search runs backwards from the message number to the opening of the same banner line,
      // so an earlier banner is not taken for it.
      std::size_t line_start = got.rfind("-=-=-=-=-=-= ", at);
      ASSERT_NE(line_start, std::string::npos);
      // The opening "-=-=-=-=-=-= " is 13 characters, the date 9, a space 1 and the time 8, so the
      // number begins 31 characters into the line. The digits of the date and time are not
      // compared, as they change with the clock.
      EXPECT_EQ(at - line_start, 13u + 9 + 1 + 8);  // "DD-Mon-YY HH:MM:SS"
      std::size_t text = got.find("\r\n", at) + 2;
      const std::string& m = msgs[static_cast<std::size_t>(n - 1)];
      // Compares the whole message byte for byte right after the banner's CR LF, X-Junk line
      // included: without HEADERS no header is dropped.
      EXPECT_EQ(got.compare(text, m.size(), m), 0);
    }
    // Exactly three banners, so nothing beyond the three messages was stored.
    EXPECT_EQ(count_of(got, "-=-=-=-=-=-= "), 3u);
    EXPECT_NE(got.find("\r\n.a dot line\r\n..two dots\r\n"), std::string::npos);
  };
}

auto replacing = [](CommandRecord& r, const ScratchDir&) { r.replace = 1; };

// Mixes headers that HEADERS keeps with two it drops (Received and X-Other), and folds To and
// Subject over two lines to show what becomes of a continuation line.
const std::string kHeaderMessage =
    "Received: by relay\r\nTo: a@x.example,\r\n  b@x.example\r\nFrom: s@x.example\r\n"
    "Subject: Hi\r\n continued subject\r\nDate: Tue, 1 Dec 2026\r\nMessage-ID: <1@x>\r\n"
    "X-Other: no\r\nReply-To: r@x\r\nContent-Type: text/plain\r\nPriority: urgent\r\n\r\nbody\r\n";
const Pop3Box kHeaderBox({kHeaderMessage});

// The separator forms that take the text as it came: no line is escaped.
const Pop3Box kFromLines({message(1, "From the start\r\nFrom: not a header\r\n>From kept\r\n")});

ScriptCase separator_case(const char* name, const char* separator, std::string first_line) {
  return {name, retrieve, kFromLines.logon() + kFromLines.stat() + kFromLines.retr(1) + kFromLines.quit(), -1, {},
          [=](CommandRecord& r, const ScratchDir&) {
            // The number after "hex" is read as decimal: 12 gives a form feed and 65 gives "A".
            // 268 is past one byte and gives a form feed again, which is 268 - 256 = 12. The
            // pointer is kept, not the text, so callers pass string literals.
            r.separator.set(separator);
            r.replace = 1;
          },
          [=](const ScratchDir& d, Peer&) {
            const std::string got = mail_of(d);
            // Compared from the first byte of the file, so nothing may stand before the separator.
            EXPECT_EQ(got.substr(0, first_line.size()), first_line);
            EXPECT_NE(got.find("\r\n\r\nFrom the start\r\n"), std::string::npos);
            EXPECT_NE(got.find("\r\nFrom: not a header\r\n"), std::string::npos);
            EXPECT_NE(got.find("\r\n>From kept\r\n"), std::string::npos);
          }};
}

const Pop3Box kOne({message(1, "one\r\n")});
// There is no CAPA here: in these dialogues the client asks for it when several messages are to be
// fetched, as in cut_at, and not for a single one.
const std::string kOneRetrieved = kOne.logon() + kOne.stat() + kOne.retr(1) + kOne.quit();

// An entry holds the case name, the driver, the server's script, the expected result, texts
// expected among the messages, a step that prepares the record or the directory, and a check of
// what is left behind.
const std::vector<ScriptCase> kRetrieveCases = {
    {"ThreeMessagesWithTheDefaultSeparator", retrieve, kThree.retrieved_all(), -3, {}, replacing,
     banners_and_messages(three_messages())},
    {"ThreeMessagesInPieces", retrieve, kThreeInPieces.retrieved_all(), -3, {}, replacing,
     banners_and_messages(kThreeSmall)},
    {"ChosenMessageIsDeletedOnlyAfterItIsStored", retrieve,
     kThree.logon() + kThree.stat() + kThree.retr(2) + kThree.dele(2) + kThree.quit(), -1,
     {"Retrieving Message [2 of 3]..."},
     [](CommandRecord& r, const ScratchDir&) {
       // The banner still says "2 of 3": a message is numbered by its place in the mailbox, not
       // among the chosen ones.
       r.message_numbers.set("2");
       r.delete_after = 1;
     },
     [](const ScratchDir& d, Peer&) { EXPECT_NE(mail_of(d).find("Message [2 of 3]"), std::string::npos); }},
    // The message's own size, from LIST, not what the reply to TOP says.
    {"HeadersKeepsTheChosenLinesAndTheSize", retrieve,
     kHeaderBox.logon() + kHeaderBox.stat() + kHeaderBox.list(1) + "C: TOP 1 0\n" +
         kHeaderBox.bytes(kHeaderBox.response(1, true, "(4711 octets)")) + kHeaderBox.quit(),
     -1, {},
     [](CommandRecord& r, const ScratchDir&) {
       r.headers = 1;
       // A fixed separator has no date or time in it, so the check can compare the whole mail
       // file.
       r.separator.set("----");
     },
     [](const ScratchDir& d, Peer&) {
       // Kept headers stand in the order of the message. The folded To keeps its second line,
       // while Subject is stored without its continuation. Bytes is the size of the full message,
       // body included, and not the 4711 that the reply to TOP announces.
       EXPECT_EQ(mail_of(d), "----\r\nTo: a@x.example,\r\n  b@x.example\r\nFrom: s@x.example\r\nSubject: Hi\r\n"
                             "Date: Tue, 1 Dec 2026\r\nMessage-ID: <1@x>\r\nReply-To: r@x\r\nContent-Type: text/plain\r\n"
                             "Priority: urgent\r\nBytes: " +
                                 std::to_string(kHeaderMessage.size()) + "\r\n");
     }},
    separator_case("SeparatorHex12", "hex=12", "\f\r\n"),
    separator_case("SeparatorHex65", "HEX 65", "A\r\n"),
    separator_case("SeparatorHexOutOfRange", "hex-268", "\f\r\n"),
    separator_case("SeparatorText", "== cut here ==", "== cut here ==\r\n"),
    {"AppendsToTheMailFile", retrieve, kOneRetrieved, -1, {},
     [](CommandRecord&, const ScratchDir& d) { d.write("mail.txt", "old content\r\n"); },
     [](const ScratchDir& d, Peer&) { EXPECT_EQ(mail_of(d).rfind("old content\r\n-=-=-=-=-=-= ", 0), 0u); }},
    {"ReplaceStartsTheMailFileAfresh", retrieve, kOneRetrieved, -1, {},
     [](CommandRecord& r, const ScratchDir& d) {
       d.write("mail.txt", "old content\r\n");
       r.replace = 1;
     },
     [](const ScratchDir& d, Peer&) {
       EXPECT_EQ(mail_of(d).find("old content"), std::string::npos);
       // One banner shows that the message was stored, and stored once, after the old content
       // went.
       EXPECT_EQ(count_of(mail_of(d), "-=-=-=-=-=-= "), 1u);
     }},
    {"ReplaceOfAnEmptyMailboxLeavesNoMailFile", retrieve,
     kOne.logon() + "C: stat\nR: +OK 0 0\n" + kOne.quit(), 200, {"No mail messages were found."},
     [](CommandRecord& r, const ScratchDir& d) {
       d.write("mail.txt", "old content\r\n");
       // REPLACE takes effect even when STAT counts no messages: the old file is gone afterwards,
       // although the run returns 200.
       r.replace = 1;
     },
     [](const ScratchDir& d, Peer&) { EXPECT_FALSE(d.exists("mail.txt")); }},
};

// Message 2 closed in the middle: deletions come after the mailbox, once
// the mail is on the disk; with the connection gone there is none (and
// none could take effect).
std::string cut_at(const Pop3Box& box, int n) {
  // With capa(false) the server does not offer pipelining, so requests go out one at a time and no
  // further RETR is due when the cut comes.
  std::string s = box.logon() + box.stat() + box.capa(false);
  for (int i = 1; i < n; ++i) s += box.retr(i);
  const std::string wire = box.response(n);
  // Half of the response leaves out at least its end line. The caller adds what happens next: "X:
  // close" drops the connection, "W: 10000" leaves it silent. For n = 1 the loop above adds
  // nothing and the first message is the one cut.
  return s + "C: RETR " + std::to_string(n) + "\n" + box.bytes(wire.substr(0, wire.size() / 2));
}

ScriptCase cut_off_case(const char* name, const char* separator) {
  return {name, retrieve, cut_at(kThree, 2) + "X: close\n", 182, {"Host is not responding"},
          [=](CommandRecord& r, const ScratchDir& d) {
            d.write("mail.txt", "earlier mail\r\n");
            // Message 1 is stored whole and would be due for deletion, yet the script holds no
            // dele.
            r.delete_after = 1;
            r.separator.set(separator);
          },
          [](const ScratchDir& d, Peer&) {
            const std::string got = mail_of(d);
            EXPECT_EQ(got.rfind("earlier mail\r\n", 0), 0u);
            EXPECT_NE(got.find("Subject: Number 1\r\n"), std::string::npos);
            EXPECT_EQ(got.find("Number 2"), std::string::npos);
            // The file must end with the last bytes of message 1, "first body" and its CR LF. A
            // separator already written for message 2 would show here: "----" would leave "--"
            // before the line end.
            EXPECT_TRUE(got.size() >= 4 && got.compare(got.size() - 4, 4, "dy\r\n") == 0) << got;
          }};
}

// For scripts without a dele: the option is on, so the missing deletion comes from the failure and
// not from the record.
auto deleting = [](CommandRecord& r, const ScratchDir&) { r.delete_after = 1; };
auto no_mail_file = [](const ScratchDir& d, Peer&) { EXPECT_FALSE(d.exists("mail.txt")); };

const std::vector<ScriptCase> kFailureCases = {
    cut_off_case("CutOffMessageIsNeitherStoredNorDeleted", ""),
    cut_off_case("CutOffMessageIsNeitherStoredNorDeletedWithASeparator", "----"),
    {"FailedFirstMessageLeavesNoNewMailFile", retrieve, cut_at(kThree, 1) + "X: close\n", 182, {}, nullptr,
     no_mail_file},
    // Stopped in the middle until the client gives up.
    {"StalledMessageTimesOutAndIsNotDeleted", retrieve, cut_at(kThree, 1) + "W: 10000\n", 182,
     {"Host is not responding."}, deleting, [](const ScratchDir& d, Peer&) { EXPECT_EQ(mail_of(d), ""); }, 0.01},
    {"SilentRetrIsBounded", retrieve, kThree.logon() + kThree.stat() + kThree.capa(false) + "C: RETR 1\nW: 10000\n",
     182, {"Host did not respond after issuing the \"RETR\" command to POP3 server."}, nullptr, nullptr, 0.01},
    {"FullDiskFailsTheMessageAndKeepsItOnTheServer", retrieve, kThree.retrieved_all(), 201, {},
     [](CommandRecord& r, const ScratchDir&) {
       // On Linux every write to /dev/full fails for lack of space. The client still fetches all
       // three messages and reports the error for each, which is why the check counts three.
       r.local_file.set("/dev/full");
       r.delete_after = 1;
     },
     [](const ScratchDir& d, Peer&) { EXPECT_EQ(count_of(log_of(d), "Error writing message text to local file."), 3u); }},
    // The server sends the next response before it is asked for it: nothing
    // is read past the end line into message 1, and a response nobody asked
    // for ends the mailbox without QUIT, so nothing is deleted.
    {"NothingIsReadPastTheEndLine", retrieve,
     kThree.logon() + kThree.stat() + kThree.capa(false) + "C: RETR 1\n" +
         kThree.bytes(kThree.response(1) + kThree.response(2)),
     192,
     {"The POP3 server is out of step with the requests (more came after the response to \"RETR 1\" than was asked "
      "for); the connection is closed without QUIT."},
     [](CommandRecord& r, const ScratchDir&) {
       r.separator.set("----");
       // Asking for deletion gives the script its meaning: message 1 is stored whole and still no
       // dele follows, as the stream is out of step.
       r.delete_after = 1;
     },
     [](const ScratchDir& d, Peer&) { EXPECT_EQ(mail_of(d), "----\r\n" + three_messages()[0]); }},
    {"SilentServerAfterConnecting", waiting, "W: 10000\n", 182,
     {"Host did not respond after connecting to POP3 server."}, nullptr, nullptr, 0.01},
};

std::vector<std::string> five_messages() {
  std::vector<std::string> five;
  // With one-digit numbers a message is 87 bytes of headers and 602 of body, 689 in all. Five make
  // 3445 bytes, which MailWaiting reports as 3k.
  for (int i = 1; i <= 5; ++i) five.push_back(message(i, std::string(600, 'z') + "\r\n"));
  return five;
}
const Pop3Box kFive(five_messages());

auto numbers(const char* list) {
  // Keeps the pointer, so the list has to outlive the case; the callers pass literals.
  return [=](CommandRecord& r, const ScratchDir&) { r.message_numbers.set(list); };
}

// The two line break cases stop at different points: one in the user id ends the run after the
// greeting with 180, one in the password after the reply to USER with 181.
const std::vector<ScriptCase> kMailboxCases = {
    {"MailWaiting", waiting, kFive.logon() + kFive.stat(), -5,
     {"[5] Mail messages are waiting, totalling 3k in size."}, nullptr, nullptr},
    // 9 is named, 1 and 3 go all the same.
    {"DeleteNamesWhatIsNotThere", erase, kFive.logon() + kFive.stat() + kFive.dele(1) + kFive.dele(3) + kFive.quit(),
     193, {"Message 9 is not in the mailbox (it holds 5 messages)."}, numbers("1,3,9"), nullptr},
    {"DeleteOfNothing", erase, "N: 10000", 200, {"No mail messages were specified."}, numbers(""), nullptr},
    {"RefusedPasswordStillEndsWithQuit", erase,
     "R: +OK ready\nC: user me\nR: +OK user\nC: pass secret\nR: -ERR authentication failed\n" + kThree.quit(), 181,
     {"Unexpected POP3 error while issuing \"PASS\" command: -ERR authentication failed"}, numbers("all"), nullptr},
    // A line break in the logon is never sent.
    {"LineBreakInTheUserId", waiting, "R: +OK ready\n", 180, {},
     [](CommandRecord& r, const ScratchDir&) { r.userid.set("me\r\ndele 1"); }, nullptr},
    {"LineBreakInThePassword", waiting, "R: +OK ready\nC: user me\nR: +OK user\n", 181, {},
     [](CommandRecord& r, const ScratchDir&) { r.password.set("pw\ndele 1"); }, nullptr},
};

// The prefix sets the three lists apart in the test names. Within a list the case names have to be
// unique and free of spaces and punctuation, since GoogleTest builds the test name from them.
INSTANTIATE_TEST_SUITE_P(Retrieve, Pop3Case, ::testing::ValuesIn(kRetrieveCases), test::script_case_name);
INSTANTIATE_TEST_SUITE_P(Failures, Pop3Case, ::testing::ValuesIn(kFailureCases), test::script_case_name);
INSTANTIATE_TEST_SUITE_P(Mailbox, Pop3Case, ::testing::ValuesIn(kMailboxCases), test::script_case_name);

// A real full file system: the message that does not fit is cut off again,
// what was there stays, and nothing is deleted on the server that was not
// stored.
TEST(Pop3, FullFileSystemLeavesTheMailFileAsItWas) {
  ScratchDir dir;
  std::string mount_point = dir.file("small");
  ::mkdir(mount_point.c_str(), 0700);
  // 128k is 131072 bytes: room for messages 1 and 3, but not for the 200000 of message 2.
  std::string mount = "mount -t tmpfs -o size=128k tmpfs '" + mount_point + "' 2>/dev/null";
  // The mount is tried only as root. The skip comes before the guard below exists, so umount is
  // not run for a mount that failed.
  if (::geteuid() != 0 || std::system(mount.c_str()) != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  struct Unmount {
    std::string at;
    // Runs on every way out of the test. The guard is declared after dir and so destroyed before
    // it, which takes the file system off while the scratch directory still stands.
    ~Unmount() { std::system(("umount '" + at + "'").c_str()); }
  } unmount{mount_point};
  std::string mail_file = mount_point + "/mail.txt";
  test::write_file(mail_file, "kept\r\n");
  // Messages 1 and 3 stored; the first failure counts.
  const Pop3Box box({message(1, "small\r\n"), message(2, std::string(200000, 'b') + "\r\n"), message(3, "tiny\r\n")});
  // All three are fetched, and the deletions follow for 1 and 3 alone: a failed write does not end
  // the mailbox.
  Peer server(box.logon() + box.stat() + box.capa(false) + box.retr(1) + box.retr(2) + box.retr(3) + box.dele(1) +
              box.dele(3) + box.quit());
  CommandRecord r = test::retrieve_record(server.port(), dir);
  // Only the mail file is on the small file system. The messages go to the scratch directory, so
  // the error can still be written when the disk is full.
  r.local_file.set(mail_file);
  r.delete_after = 1;
  // The failure of message 2 decides the result, although two messages were stored.
  EXPECT_EQ(run_driver(email_retrieve, r), 201);
  test::expect_played(server);
  std::string got = test::read_file(mail_file);
  EXPECT_EQ(got.rfind("kept\r\n", 0), 0u);
  EXPECT_NE(got.find("small\r\n"), std::string::npos);
  // Not even a part of message 2 may remain. Message 3 can be stored after it because cutting it
  // off gives the space back.
  EXPECT_EQ(got.find("bbbb"), std::string::npos);
  EXPECT_NE(got.find("tiny\r\n"), std::string::npos);
  // Two banners for two stored messages: the one for message 2 was removed with its text.
  EXPECT_EQ(count_of(got, "-=-=-=-=-=-= "), 2u);
  auto cmds = server.received();
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "dele 2"), 0);
  EXPECT_NE(log_of(dir).find("Error writing message text to local file."), std::string::npos);
}

}  // namespace
}  // namespace brimlet
