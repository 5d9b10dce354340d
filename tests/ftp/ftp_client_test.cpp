// The FTP client against the scripted server: each case plays a script,
// then checks the lines the client sent, its messages, files and result.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ftp/ftp_client.h"
#include "ftp/ftp_drivers.h"
#include "harness/harness.h"
#include "harness/test_ca.h"
#include "net/limits.h"
#include "ftp_case.h"
#include "ftp_script.h"

namespace brimlet {
namespace {

// This single body runs for every row of the tables below, which the INSTANTIATE lines at the end
// feed in. play_case looks for a row's messages as substrings, so extra output does not fail a
// case, while a result of 0 also demands that the server saw QUIT. The fixture shrinks the
// client's time scale to 0.02 around each case, which keeps the cases about silent hosts short.
TEST_P(FtpCaseTest, PlaysScript) { play_case(GetParam()); }

// Returns a setup step for a table row. The strings are captured by value because the tables are
// built at program start and the step runs much later, inside play_case. Despite the name it also
// serves deletes, renames and a store, since it does no more than fill the two file names; with
// "*" as the local name a retrieve derives it from the last part of the host path.
auto retrieve_into(std::string local, std::string host) {
  return [=](CommandRecord& r, const ScratchDir&) {
    r.local_file.set(local);
    r.host_file.set(host);
  };
}

// Puts a file with known content where the retrieve will write, so that a failed transfer can be
// shown to leave it alone. It is meant to be paired with target_kept. The host name is captured as
// a bare pointer, so pass a string literal or something else that outlives the table.
auto existing_target(const char* host) {
  return [=](CommandRecord& r, const ScratchDir& d) {
    d.write("keep.bin", "precious");
    r.local_file.set("keep.bin");
    r.host_file.set(host);
  };
}

auto target_kept(const ScratchDir& d, Peer&) {
  EXPECT_EQ(d.read("keep.bin"), "precious");
  expect_only(d, {"keep.bin"});
}

// Row order is name, driver, script, expected result, message fragments, setup, check; a null
// check is skipped. The results tell the stage that failed: 72 for a host gone silent, 74 for
// PORT, 76 when no data connection came, 77 for the local file, 80 for the RETR itself or its
// completion. A size in the 150 reply is compared with the bytes received, so 100 bytes of an
// announced 1000 fail in spite of the 226.
const std::vector<FtpCase> kRetrieveCases = {
    {"BinaryFileByteForByte", run_ftp_retrieve,
     kLogon + kTypeI + kPort +
         "C: RETR pub/big.bin\nS: 150 Opening BINARY connection\nD> connect\nD< @700001\nD: close\n"
         "S: 226 Transfer complete\n",
     0, {}, retrieve_into("big.bin", "pub/big.bin"),
     [](const ScratchDir& d, Peer&) {
       // The length must equal the number after the @ in the script's data step. The strings are
       // compared inside EXPECT_TRUE so that a mismatch does not print 700 KB twice.
       EXPECT_TRUE(d.read("big.bin") == test::payload_pattern(700001));
       expect_only(d, {"big.bin"});
     }},
    {"AsciiSendsTypeA", run_ftp_retrieve,
     kLogon + "C: type a\nS: 200 ok\n" + kPort +
         "C: RETR a.txt\nS: 125 go\nD> connect\nD< one\\r\\ntwo\\n\nD: close\nS: 250 done\n",
     0, {},
     [](CommandRecord& r, const ScratchDir&) {
       // ASCII mode changes both the TYPE command and the stored bytes: the CR LF after "one"
       // becomes LF, while the bare LF after "two" is stored as it came.
       r.ascii_mode = 1;
       r.local_file.set("a.txt");
       r.host_file.set("a.txt");
     },
     [](const ScratchDir& d, Peer&) { EXPECT_EQ(d.read("a.txt"), "one\ntwo\n"); }},
    {"StarDerivesLocalName", run_ftp_retrieve,
     kLogon + kTypeI + kPort + "C: RETR pub/docs/read.me\nS: 150 go\nD> connect\nD< x\nD: close\nS: 226 ok\n", 0, {},
     retrieve_into("*", "pub/docs/read.me"),
     [](const ScratchDir& d, Peer&) { EXPECT_EQ(d.read("read.me"), "x"); }},
    {"MultiLinePreliminaryReply", run_ftp_retrieve,
     kLogon + kTypeI + kPort +
         "C: RETR f\nS: 150-Opening\nS: 150x not the end\nS: 150 go\nD> connect\nD< data\nD: close\n"
         "S: 226-Transfer\nS:  statistics\nS: 226 complete\n",
     0, {}, retrieve_into("f", "f"), [](const ScratchDir& d, Peer&) { EXPECT_EQ(d.read("f"), "data"); }},
    {"AnnouncedSizeNotReached", run_ftp_retrieve,
     kLogon + kTypeI + kPort +
         "C: RETR f\nS: 150 Opening BINARY mode data connection for f (1000 bytes)\nD> connect\nD< @100\n"
         "D: close\nS: 226 Transfer complete\n",
     80, {"Error retrieving FTP file: Received 100 of 1000 bytes."}, existing_target("f"), target_kept},
    {"AnnouncedSizeMet", run_ftp_retrieve,
     kLogon + kTypeI + kPort +
         "C: RETR f\nS: 150 Opening BINARY mode data connection for f (100 bytes)\nD> connect\nD< @100\n"
         "D: close\nS: 226 Transfer complete\n",
     0, {}, retrieve_into("f", "f"), [](const ScratchDir& d, Peer&) { EXPECT_EQ(d.read("f").size(), 100u); }},
    {"RefusedKeepsExistingFile", run_ftp_retrieve,
     kLogon + kTypeI + kPort + "C: RETR gone\nS: 550 gone: No such file\n", 80,
     {"Error retrieving FTP file: 550 gone: No such file"}, existing_target("gone"), target_kept},
    {"AbortedCompletionIsFailure", run_ftp_retrieve,
     kLogon + kTypeI + kPort + "C: RETR f\nS: 150 go\nD> connect\nD< partial\nD: close\nS: 426 Connection closed\n",
     80, {"Error retrieving FTP file: 426 Connection closed"}, existing_target("f"), target_kept},
    {"MissingCompletionIsFailure", run_ftp_retrieve,
     kLogon + kTypeI + kPort + "C: RETR f\nS: 150 go\nD> connect\nD< partial\nD: close\nX: close\n", 80,
     {"Error retrieving FTP file: "}, existing_target("f"), target_kept},
    {"StallEndsWithHostNotResponding", run_ftp_retrieve,
     kLogon + kTypeI + kPort + "C: RETR f\nS: 150 go\nD> connect\nD< start\nW: 2000\n", 72,
     {"Host is not responding."}, existing_target("f"), target_kept},
    {"NoDataConnectionWaitIsBounded", run_ftp_retrieve,
     kLogon + kTypeI + kPort + "C: RETR f\nS: 150 go\nW: 1600\n", 76,
     {"Error FTP data socket was not created."}, existing_target("f"), target_kept},
    {"EarlyNegativeReplyEndsTheWait", run_ftp_retrieve,
     kLogon + kTypeI + kPort + "C: RETR f\nS: 150 go\nS: 425 Cannot open data connection\n", 76,
     {"Error FTP data socket was not created."}, existing_target("f"), target_kept},
    {"EarlyMultiLineRefusalTakenWhole", run_ftp_retrieve,
     kLogon + kTypeI + kPort + "C: RETR f\nS: 150 go\nS: 425-Cannot open\nS:  data connection\nS: 425 end\n" + kPort +
         "C: RETR f\nS: 550 gone\n",
     76, {"Error FTP data socket was not created.", "Error retrieving FTP file: 550 gone"},
     [](CommandRecord& r, const ScratchDir& d) {
       d.write("two.ctl", "file: f f\nfile: f f\n");
       r.control_file.set(d.file("two.ctl"));
       // Must agree with the number of file lines written to the control file above.
       r.record_count = 2;
     },
     nullptr},
    {"DataFromAnotherAddressIsNotUsed", run_ftp_retrieve,
     kLogon + kTypeI + kPort + "C: RETR f\nS: 150 go\nD> connect-from 127.0.0.2\nD< injected\nW: 1600\n",
     76, {"Error FTP data socket was not created."}, existing_target("f"), target_kept},
    {"PortReplyJudgedByCode", run_ftp_retrieve,
     kLogon + kTypeI + "C: PORT *\nS: 500 not 200 ok\n", 74, {"Error issuing FTP PORT command."},
     existing_target("f"), target_kept},
    {"LeftoverCompletionBeforePortReply", run_ftp_retrieve,
     kLogon + kTypeI + "C: PORT *\nS: 226 old transfer\nS: 200 ok\nC: RETR f\nS: 150 go\nD> connect\nD< y\n"
                       "D: close\nS: 226 ok\n",
     0, {}, retrieve_into("f", "f"), nullptr},
    {"ListWithoutPathSendsBareList", run_ftp_retrieve,
     kLogon + kTypeI + kPort + "C: LIST\nS: 150 here\nD> connect\nD< -rw-r--r-- 1 a b 5 Mar  5 14:07 x\\r\\n\n"
                               "D: close\nS: 226 ok\n",
     0, {},
     [](CommandRecord& r, const ScratchDir&) {
       // The retrieve driver also does listings, chosen by this field. With no host file set the
       // command is a bare LIST, and since the type is binary the CR LF of the listing reaches the
       // local file unchanged.
       r.operation = Operation::ftp_list;
       r.local_file.set("list.txt");
     },
     [](const ScratchDir& d, Peer&) { EXPECT_EQ(d.read("list.txt"), "-rw-r--r-- 1 a b 5 Mar  5 14:07 x\r\n"); }},
    {"DeviceTargetWrittenInPlace", run_ftp_retrieve,
     kLogon + kTypeI + kPort + "C: RETR f\nS: 150 go\nD> connect\nD< @5000\nD: close\nS: 226 ok\n", 0, {},
     [](CommandRecord& r, const ScratchDir&) {
       // base_record points the local directory at the scratch directory; it is cleared here so
       // that the target is the device path alone.
       r.local_dir.clear();
       r.local_file.set("/dev/null");
       r.host_file.set("f");
     },
     [](const ScratchDir&, Peer&) {
       // A retrieve that writes a temporary file and renames it over the target would replace the
       // device with a regular file. lstat looks at the path itself and does not follow a link, so
       // a symbolic link put in its place would be noticed as well.
       struct stat st {};
       ASSERT_EQ(::lstat("/dev/null", &st), 0);
       EXPECT_TRUE(S_ISCHR(st.st_mode));
     }},
    {"LocalWriteErrorIsFailure", run_ftp_retrieve,
     kLogon + kTypeI + kPort + "C: RETR f\nS: 150 go\nD> connect\nD< @5000\nD: close\nS: 226 ok\n", 77,
     {"Error writing local file (/dev/full)."},
     [](CommandRecord& r, const ScratchDir&) {
       r.local_dir.clear();
       // On Linux, writing to this device fails as if the disk were full. The server still reports
       // 226, so the failure can come from the local side alone, and it must win over the good
       // final reply.
       r.local_file.set("/dev/full");
       r.host_file.set("f");
       // Set to show that the site command is withheld after a failed local write: the script has
       // no step for it after the 226.
       r.site_command.set("chmod 600");
     },
     nullptr},
    {"UnsafeDerivedNameSkipped", run_ftp_retrieve, kLogon + kTypeI, 77, {"cannot be a local file name"},
     retrieve_into("*", "pub/a\\b"), [](const ScratchDir& d, Peer&) { expect_only(d, {}); }},
    {"LineBreakInNameNeverSent", run_ftp_retrieve, kLogon + kTypeI, 80, {"FTP command not sent"},
     retrieve_into("x", "a\r\nDELE b"), nullptr},
    {"OverlongCommandRefused", run_ftp_retrieve, kLogon + kTypeI, 80, {"longer than 199 characters"},
     [](CommandRecord& r, const ScratchDir&) {
       r.local_file.set("x");
       // "RETR " and 194 characters make a command of 199, which is refused; the next row uses
       // 193, a command of 198, and is sent. The two rows hold the limit from both sides, so
       // change them together. The script here ends after TYPE, because the length is checked
       // before a PORT goes out.
       r.host_file.set(std::string(194, 'n'));
     },
     nullptr},
    {"LongestCommandSent", run_ftp_retrieve,
     kLogon + kTypeI + kPort + "C: RETR " + std::string(193, 'n') + "\nS: 550 no\n", 80, {},
     retrieve_into("x", std::string(193, 'n')), nullptr},
};

// What the server collected in its "D: recv" step is read back through data(). A refused STOR and
// a rejected completion both end with 75, while a missing local file ends with 78 after the login
// and TYPE, before any PORT is sent.
const std::vector<FtpCase> kStoreCases = {
    {"FileByteForByte", run_ftp_send,
     kLogon + kTypeI + kPort + "C: STOR up.bin\nS: 150 Ok to send data\nD> connect\nD: recv\nS: 226 Transfer complete\n", 0, {},
     [](CommandRecord& r, const ScratchDir& d) {
       // The content comes from a generator, so the check can produce the same 600000 bytes again
       // instead of keeping a copy.
       d.write("up.bin", test::payload_pattern(600000));
       r.local_file.set("up.bin");
       r.host_file.set("up.bin");
     },
     [](const ScratchDir&, Peer& s) { EXPECT_TRUE(s.data() == test::payload_pattern(600000)) << s.data().size(); }},
    {"StarNameAndSitePlaceholder", run_ftp_send,
     kLogon + kTypeI + kPort +
         "C: STOR pub/report.txt\nS: 150 go\nD> connect\nD: recv\nS: 226 ok\nC: site chmod 644 pub/report.txt\nS: 200 done\n",
     0, {},
     [](CommandRecord& r, const ScratchDir& d) {
       // An empty file still needs the full exchange: the data connection is opened and closed
       // with no bytes, and the store counts as done.
       d.write("report.txt", "");
       r.local_file.set("report.txt");
       // The star takes the local file's name, and host_dir goes in front of it: report.txt under
       // pub is stored as pub/report.txt.
       r.host_file.set("*");
       r.host_dir.set("pub");
       // The placeholder is replaced by the host path just stored, directory included, which gives
       // "chmod 644 pub/report.txt". The command goes out after the 226.
       r.site_command.set("chmod 644 &hf");
     },
     [](const ScratchDir&, Peer& s) { EXPECT_EQ(s.data(), ""); }},
    {"RejectedCompletionSkipsSite", run_ftp_send,
     kLogon + kTypeI + kPort + "C: STOR f\nS: 150 go\nD> connect\nD: recv\nS: 451 Local error in processing\n", 75,
     {"Error storing FTP file: 451 Local error in processing"},
     [](CommandRecord& r, const ScratchDir& d) {
       d.write("f", "abc");
       r.local_file.set("f");
       r.host_file.set("f");
       // Gives the client something to send after the store, so that the script, which ends at the
       // 451, shows that a rejected completion holds the site command back.
       r.site_command.set("chmod 600");
     },
     nullptr},
    {"StorRefused", run_ftp_send, kLogon + kTypeI + kPort + "C: STOR f\nS: 553 Could not create file\n", 75,
     {"Error storing FTP file: 553 Could not create file"},
     [](CommandRecord& r, const ScratchDir& d) {
       // The file has to exist, or the run would end with 78 before the server had the chance to
       // refuse the STOR.
       d.write("f", "abc");
       r.local_file.set("f");
       r.host_file.set("f");
     },
     nullptr},
    {"MissingLocalFile", run_ftp_send, kLogon + kTypeI, 78, {"Local file was not found ("},
     retrieve_into("absent", "absent"), nullptr},
};

// A wildcard delete first fetches a listing, then sends one dele per name, with the directory of
// the pattern put back in front. In DeleteWildcard the line starting with "d" is passed over as a
// directory, a name with a blank is kept whole, and the 550 for a.txt does not stop the two
// deletes after it, yet the result stays 82. An empty listing is no error and gives 0. If LIST
// with the pattern and then LIST of the directory are both refused, the result is 80 with the
// second reply.
const std::vector<FtpCase> kHostCases = {
    {"DeleteOne", run_ftp_delete, kLogon + "C: dele pub/a.txt\nS: 250 Delete operation successful\n", 0, {},
     retrieve_into("*", "pub/a.txt"), nullptr},
    {"DeleteRefused", run_ftp_delete, kLogon + "C: dele a.txt\nS: 550 Delete operation failed\n", 82,
     {"Host error issuing \"DELE\" command: 550 Delete operation failed"}, retrieve_into("*", "a.txt"), nullptr},
    {"DeleteWildcard", run_ftp_delete,
     kLogon + kPort +
         "C: LIST pub/*.txt\nS: 150 Here comes the listing\nD> connect\n"
         "D< drwxr-xr-x 2 o g 4096 Mar  5 14:07 sub.txt\\r\\n\n"
         "D< -rw-r--r-- 1 o g 5 Mar  5 14:07 a.txt\\r\\n\n"
         "D< -rw-r--r-- 1 o g 5 Mar  5 14:07 b*.txt\\r\\n\n"
         "D< -rw-r--r-- 1 o g 5 Mar  5 14:07 with blank.txt\\r\\n\nD: close\nS: 226 ok\n"
         "C: dele pub/a.txt\nS: 550 busy\nC: dele pub/b*.txt\nS: 250 ok\nC: dele pub/with blank.txt\nS: 250 ok\n",
     82, {"Retrieving list of matching host files...", "Host error issuing \"DELE\" command: 550 busy"},
     retrieve_into("*", "pub/*.txt"), [](const ScratchDir& d, Peer&) { expect_only(d, {}); }},
    {"DeleteWildcardNothingFound", run_ftp_delete,
     kLogon + kPort + "C: LIST *.bak\nS: 150 go\nD> connect\nD< total 0\\n\nD: close\nS: 226 ok\n", 0,
     {"No host files were found to erase."}, retrieve_into("*", "*.bak"), nullptr},
    {"DeleteWildcardListingFails", run_ftp_delete,
     kLogon + kPort + "C: LIST *.bak\nS: 550 no\n" + kPort + "C: LIST\nS: 550 not either\n", 80,
     {"Error retrieving FTP file: 550 not either"}, retrieve_into("*", "*.bak"),
     [](const ScratchDir& d, Peer&) { expect_only(d, {}); }},
    // A server that refuses a wildcard LIST: the directory is listed and
    // matched here; one that ignores the wildcard: only matching names go.
    {"DeleteWildcardRefusedListsTheDirectory", run_ftp_delete,
     kLogon + kPort + "C: LIST pub/*.bak\nS: 550 no wildcards\n" + kPort +
         "C: LIST pub\nS: 150 here\nD> connect\nD< -rw-r--r-- 1 o g 1 Mar  5 14:07 a.bak\\r\\n"
         "-rw-r--r-- 1 o g 1 Mar  5 14:07 keep.txt\\r\\n-rw-r--r-- 1 o g 1 Mar  5 14:07 b.bak\\r\\n\nD: close\n"
         "S: 226 ok\nC: dele pub/a.bak\nS: 250 ok\nC: dele pub/b.bak\nS: 250 ok\n",
     0, {}, retrieve_into("*", "pub/*.bak"), nullptr},
    {"DeleteListingThatIgnoresTheWildcard", run_ftp_delete,
     kLogon + kPort + "C: LIST *.bak\nS: 150 here\nD> connect\nD< -rw-r--r-- 1 o g 1 Mar  5 14:07 precious.db\\r\\n"
         "-rw-r--r-- 1 o g 1 Mar  5 14:07 old.bak\\r\\n-rw-r--r-- 1 o g 1 Mar  5 14:07 ..\\r\\n\nD: close\nS: 226 ok\n"
         "C: dele old.bak\nS: 250 ok\n",
     0, {}, retrieve_into("*", "*.bak"), nullptr},
    // "?" and "[...]" are wildcards too: only the names they match go.
    {"DeleteQuestionMark", run_ftp_delete,
     kLogon + kPort + "C: LIST upload/f?.bin\nS: 150 here\nD> connect\nD< -rw-r--r-- 1 o g 1 Mar  5 14:07 f1.bin\\r\\n"
         "-rw-r--r-- 1 o g 1 Mar  5 14:07 f22.bin\\r\\n-rw-r--r-- 1 o g 1 Mar  5 14:07 g1.bin\\r\\n\nD: close\n"
         "S: 226 ok\nC: dele upload/f1.bin\nS: 250 ok\n",
     0, {}, retrieve_into("*", "upload/f?.bin"), nullptr},
    {"DeleteBracketsRefusedListsTheDirectory", run_ftp_delete,
     kLogon + kPort + "C: LIST f[13].bin\nS: 550 no wildcards\n" + kPort +
         "C: LIST\nS: 150 here\nD> connect\nD< -rw-r--r-- 1 o g 1 Mar  5 14:07 f1.bin\\r\\n"
         "-rw-r--r-- 1 o g 1 Mar  5 14:07 f2.bin\\r\\n-rw-r--r-- 1 o g 1 Mar  5 14:07 f3.bin\\r\\n\nD: close\n"
         "S: 226 ok\nC: dele f1.bin\nS: 250 ok\nC: dele f3.bin\nS: 250 ok\n",
     0, {}, retrieve_into("*", "f[13].bin"), nullptr},
    {"RenameKeepsDirectory", run_ftp_rename,
     kLogon + "C: rnfr docs/old.txt\nS: 350 Ready\nC: rnto docs/new.txt\nS: 250 Rename successful\n", 0, {},
     retrieve_into("new.txt", "docs/old.txt"), nullptr},
    {"RenameRefusedSendsNoRnto", run_ftp_rename, kLogon + "C: rnfr a\nS: 550 no\n", 83,
     {"Host error issuing \"RNFR\" command: 550 no"}, retrieve_into("b", "a"), nullptr},
    {"RenameTargetRefused", run_ftp_rename, kLogon + "C: rnfr a\nS: 350 ok\nC: rnto other/b\nS: 553 no\n", 84,
     {"Host error issuing \"RNTO\" command: 553 no"}, retrieve_into("other\\b", "a"), nullptr},
    {"SiteAppendsPath", run_ftp_site_command, kLogon + "C: site chmod 644 pub/a.txt\nS: 200 SITE ok\n", 0, {},
     [](CommandRecord& r, const ScratchDir&) {
       r.host_file.set("pub/a.txt");
       // There is no placeholder in this command, so the host file is appended to it: "chmod 644"
       // becomes "chmod 644 pub/a.txt".
       r.site_command.set("chmod 644");
     },
     nullptr},
    {"SiteRefused", run_ftp_site_command, kLogon + "C: site chmod 644 a\nS: 500 Unknown SITE command\n", 81,
     {"Host error issuing \"SITE\" command: 500 Unknown SITE command"},
     [](CommandRecord& r, const ScratchDir&) {
       r.host_file.set("a");
       // The placeholder is also accepted with a dollar sign and in upper case. Because it has
       // been replaced by "a", the path is not appended again; the script expects one "a" at the
       // end, not two.
       r.site_command.set("chmod 644 $HF");
     },
     nullptr},
};

// Apart from the last row these sessions use the delete driver, because it needs neither TYPE nor
// a data connection after the login. Greeting lines without a code are passed over until "220 "
// with a blank ends the reply. Only 331 lets the login go on after USER, so even a friendly 230
// there gives 70. The password is looked for in the messages of every case by play_case, so the
// rows about a refused or unanswered PASS need no check of their own.
const std::vector<FtpCase> kLogonCases = {
    {"MultiLineGreeting", run_ftp_delete,
     "S: 220-Welcome\nS: plain text line\nS: 220-more\nS: 220 ready\nC: user anon\nS: 331 pw\nC: pass s3cret\n"
     "S: 230 ok\nC: dele x\nS: 250 ok\n",
     0, {}, retrieve_into("*", "x"), nullptr},
    {"GreetingNotReady", run_ftp_delete, "S: 421 Too many users\n", 50,
     {"Unexpected FTP error while connecting to server: 421 Too many users"}, retrieve_into("*", "x"), nullptr},
    {"NoGreeting", run_ftp_delete, "W: 1600\n", 72, {"Host did not respond after connecting to FTP server."},
     retrieve_into("*", "x"), nullptr},
    {"GreetingNeverCompleted", run_ftp_delete, "S: 220-Welcome\nW: 400\n", 72, {"greeting"},
     retrieve_into("*", "x"), nullptr},
    {"UserAcceptedWithoutPassword", run_ftp_delete, "S: 220 hi\nC: user anon\nS: 230 welcome\n", 70,
     {"Unexpected FTP error while issuing \"USER\" command: 230 welcome"}, retrieve_into("*", "x"), nullptr},
    {"PasswordRefusedNeverShown", run_ftp_delete,
     "S: 220 hi\nC: user anon\nS: 331 pw\nC: pass s3cret\nS: 530 Login incorrect\n", 71,
     {"Unexpected FTP error while issuing \"PASS\" command: 530 Login incorrect"}, retrieve_into("*", "x"), nullptr},
    {"PasswordUnansweredNeverShown", run_ftp_delete, "S: 220 hi\nC: user anon\nS: 331 pw\nC: pass s3cret\nX: close\n",
     71, {"Error issuing the \"PASS\" command to FTP server."}, retrieve_into("*", "x"), nullptr},
    {"ProxyUserNamesHost", run_ftp_delete,
     "S: 220 proxy\nC: user anon@ftp.example.net\nS: -connecting\nS: 331 pw\nC: pass s3cret\nS: 230 ok\n"
     "C: dele x\nS: 250 ok\n",
     0, {},
     [](CommandRecord& r, const ScratchDir&) {
       // The scripted server plays the proxy. Its port has to be copied before the next line
       // overwrites r.port, otherwise the client would be sent to port 21 of this machine.
       r.proxy_port = r.port;
       // 21 is the standard FTP port, so the USER line names the host with no port after it.
       r.port = 21;
       r.proxy_host.set("127.0.0.1");
       r.host.set("ftp.example.net");
       r.host_file.set("x");
     },
     nullptr},
    {"ProxyUserNamesThePort", run_ftp_delete,
     "S: 220 proxy\nC: user anon@ftp.example.net:2121\nS: 331 pw\nC: pass s3cret\nS: 230 ok\n"
     "C: dele x\nS: 250 ok\n",
     0, {},
     [](CommandRecord& r, const ScratchDir&) {
       r.proxy_port = r.port;
       r.port = 2121;
       r.proxy_host.set("127.0.0.1");
       r.host.set("ftp.example.net");
       r.host_file.set("x");
     },
     nullptr},
    {"ProxyIgnoreFileGoesDirect", run_ftp_delete, kLogon + "C: dele x\nS: 250 ok\n", 0, {},
     [](CommandRecord& r, const ScratchDir& d) {
       // The host set by base_record appears in this file with blanks around it. A match means the
       // proxy is left out and the client connects straight to the scripted server.
       d.write("ignore.txt", "*127.0.0.1\n  127.0.0.1  \n");
       r.proxy_ignore_file.set(d.file("ignore.txt"));
       // This address belongs to a range reserved for documentation, so no proxy answers there. If
       // the ignore file were not applied, the scripted server would see no connection and the
       // case would fail.
       r.proxy_host.set("192.0.2.1");
       r.proxy_port = 1;
       r.host_file.set("x");
     },
     nullptr},
    {"CwdRefused", run_ftp_delete, kLogon + "C: cwd /nope\nS: 550 Failed to change directory\n", 85,
     {"Host error issuing \"CWD\" command: /nope"},
     [](CommandRecord& r, const ScratchDir&) {
       // The script ends at the refused cwd: no dele may follow, since in the wrong directory it
       // could hit another file of the same name. The message shows the directory asked for, not
       // the server's reply.
       r.change_dir.set("/nope");
       r.host_file.set("x");
     },
     nullptr},
    // A type the server refused would bring the other kind of data: nothing
    // is asked for after it, and the file stays.
    {"TypeRefusedFails", run_ftp_retrieve, kLogon + "C: type i\nS: 504 what\n", 73,
     {"Host error issuing \"TYPE\" command: 504 what"}, existing_target("f"), target_kept},
};

// Does what retrieve_into does and asks for passive mode too. Calling the result inside another
// setup, as PasvAddressIsNotUsed does, lets a case add its own files first.
auto passive(std::string local, std::string host) {
  return [=](CommandRecord& r, const ScratchDir&) {
    r.passive = kChoiceYes;
    r.local_file.set(local);
    r.host_file.set(host);
  };
}

// Builds the setup of existing_target, runs it at once, and adds passive mode. Use it with
// target_kept for passive transfers that must fail without touching the local file.
auto passive_keeping(const char* host) {
  return [=](CommandRecord& r, const ScratchDir& d) {
    existing_target(host)(r, d);
    r.passive = kChoiceYes;
  };
}

// Passive mode: EPSV first, PASV when it is refused; the data connection
// always goes to the control connection's peer.
const std::vector<FtpCase> kPassiveCases = {
    {"EpsvRetrieve", run_ftp_retrieve,
     kLogon + kTypeI + "C: EPSV\nP: epsv\nC: RETR f\nS: 150 go\nD> accept\nD< @70000\nD: close\nS: 226 ok\n", 0, {},
     passive("f", "f"), [](const ScratchDir& d, Peer&) { EXPECT_TRUE(d.read("f") == test::payload_pattern(70000)); }},
    {"PasvAddressIsNotUsed", run_ftp_send,
     kLogon + kTypeI + "C: EPSV\nS: 500 EPSV not understood\nC: PASV\nP: pasv 10,9,8,7\nC: STOR up.bin\n"
         "S: 150 go\nD> accept\nD: recv\nS: 226 ok\n",
     0, {},
     [](CommandRecord& r, const ScratchDir& d) {
       // The PASV reply names an address that is not the server's. The upload arrives only if the
       // client takes the port from that reply and connects to the host of its control connection.
       d.write("up.bin", "uploaded");
       passive("up.bin", "*")(r, d);
     },
     [](const ScratchDir&, Peer& s) { EXPECT_EQ(s.data(), "uploaded"); }},
    {"EpsvRefusedOncePerSession", run_ftp_retrieve,
     kLogon + kTypeI + "C: EPSV\nS: 502 no\nC: PASV\nP: pasv 127,0,0,1\nC: RETR a\nS: 150 go\nD> accept\nD< 1\n"
         "D: close\nS: 226 ok\nC: PASV\nP: pasv 127,0,0,1\nC: RETR b\nS: 150 go\nD> accept\nD< 2\nD: close\n"
         "S: 226 ok\n",
     0, {},
     [](CommandRecord& r, const ScratchDir& d) {
       // Two transfers in one session are needed here: the first has its EPSV refused and falls
       // back to PASV, and the second must begin with PASV directly.
       d.write("two.ctl", "file: a a\nfile: b b\n");
       r.passive = kChoiceYes;
       r.control_file.set(d.file("two.ctl"));
       r.record_count = 2;
     },
     [](const ScratchDir& d, Peer&) { EXPECT_EQ(d.read("a") + d.read("b"), "12"); }},
    {"BothRefused", run_ftp_retrieve, kLogon + kTypeI + "C: EPSV\nS: 500 no\nC: PASV\nS: 502 not either\n", 74,
     {"Error issuing FTP PASV command: 502 not either"}, passive_keeping("f"), target_kept},
    {"EpsvWithoutPort", run_ftp_retrieve, kLogon + kTypeI + "C: EPSV\nS: 229 Entering Extended Passive Mode\n", 74,
     {"Error issuing FTP EPSV command: 229"}, passive_keeping("f"), target_kept},
};

// A server known to read one command at a time (its greeting says which):
// the next transfer's EPSV goes out with RETR or STOR (never the first
// command after the logon), a small upload's bytes before the opening
// reply, and an EPSV no transfer took is answered before QUIT.
const std::string kPipelinedLogon =
    "S: 220 (vsFTPd 3.0.3)\nC: user anon\nS: 331 password please\nC: pass s3cret\nS: 230 logged in\n" + kTypeI +
    "C: EPSV\nP: epsv\n";

// Sets up a two-record passive session. For stores the arguments are the contents to send; for
// retrieves they are what the local files hold beforehand, either to be replaced or, after a
// refusal, to be found unchanged. Both are kept as pointers, so pass literals.
auto two_records(const char* first, const char* second) {
  return [=](CommandRecord& r, const ScratchDir& d) {
    d.write("a", first);
    d.write("b", second);
    d.write("two.ctl", "file: a a\nfile: b b\n");
    r.passive = kChoiceYes;
    r.control_file.set(d.file("two.ctl"));
    r.record_count = 2;
  };
}

// The login is written out instead of reusing kLogon because the greeting is what switches the
// client to sending ahead. The EPSV that ends kPipelinedLogon is absent, as active mode sends PORT
// with each transfer.
const std::string kPipelinedActiveLogon =
    "S: 220 (vsFTPd 3.0.3)\nC: user anon\nS: 331 password please\nC: pass s3cret\nS: 230 logged in\n" + kTypeI;

auto active_records(const char* first, const char* second) {
  return [=](CommandRecord& r, const ScratchDir& d) {
    two_records(first, second)(r, d);
    // Must come after the call above, which sets passive mode to yes.
    r.passive = kChoiceNo;
  };
}

// Client steps that stand together with no server step between them are the point of these
// scripts: the client has to send the second command without waiting for the first reply. With
// PORT and RETR sent together, the 200 and the 150 are then read in that order. Every command sent
// ahead has a reply that must be read even after a failure, or the next record would take it for
// its own. Moving a server step between two client steps would make a case pass for a client that
// waits.
const std::vector<FtpCase> kPipelinedCases = {
    // Active: PORT goes with its command.
    {"PortGoesWithRetr", run_ftp_retrieve,
     kPipelinedActiveLogon +
         "C: PORT 127,000,000,001,*\nC: RETR a\nS: 200 ok\nS: 150 go\nD> connect\nD< 1\nD: close\nS: 226 ok\n"
         "C: PORT 127,000,000,001,*\nC: RETR b\nS: 200 ok\nS: 150 go\nD> connect\nD< 2\nD: close\nS: 226 ok\n",
     0, {}, active_records("", ""), [](const ScratchDir& d, Peer&) { EXPECT_EQ(d.read("a") + d.read("b"), "12"); }},
    // A refused PORT: the command's refusal that follows is read too, so the
    // next record gets its own replies.
    {"RefusedPortAheadOfItsCommand", run_ftp_send,
     kPipelinedActiveLogon +
         "C: PORT 127,000,000,001,*\nC: STOR a\nS: 500 no\nS: 425 Use PORT first\n"
         "C: PORT 127,000,000,001,*\nC: STOR b\nS: 200 ok\nS: 150 go\nD> connect\nD: recv\nS: 226 ok\n",
     74, {"Error issuing FTP PORT command."}, active_records("x", "kept"),
     [](const ScratchDir&, Peer& s) { EXPECT_EQ(s.data(), "kept"); }},
    {"NextEpsvGoesWithRetr", run_ftp_retrieve,
     kPipelinedLogon +
         "C: RETR a\nC: EPSV\nS: 150 go\nD> accept\nD< 1\nD: close\nS: 226 ok\nP: epsv\n"
         "C: RETR b\nC: EPSV\nS: 150 go\nD> accept\nD< 2\nD: close\nS: 226 ok\nP: epsv\n",
     0, {}, two_records("", ""), [](const ScratchDir& d, Peer&) { EXPECT_EQ(d.read("a") + d.read("b"), "12"); }},
    {"SmallUploadGoesBeforeItsOpeningReply", run_ftp_send,
     kPipelinedLogon +
         "C: STOR a\nC: EPSV\nD> accept\nD: recv\nS: 150 go\nS: 226 ok\nP: epsv\n"
         "C: STOR b\nC: EPSV\nD> accept\nD: recv\nS: 150 go\nS: 226 ok\nP: epsv\n",
     0, {}, two_records("first", "second"), [](const ScratchDir&, Peer& s) { EXPECT_EQ(s.data(), "firstsecond"); }},
    // The refusal is the first store's result; the bytes it dropped are
    // not the next one's.
    {"RefusedUploadAheadOfItsReply", run_ftp_send,
     kPipelinedLogon +
         "C: STOR a\nC: EPSV\nS: 553 denied\nP: epsv\n"
         "C: STOR b\nC: EPSV\nD> accept\nD: recv\nS: 150 go\nS: 226 ok\nP: epsv\n",
     75, {"Error storing FTP file: 553 denied"}, two_records("dropped", "kept"),
     [](const ScratchDir&, Peer& s) { EXPECT_EQ(s.data(), "kept"); }},
    // The host file's time for the kept copy goes ahead with the RETR, so
    // no command waits between transfers.
    {"MdtmGoesAheadWithRetr", run_ftp_retrieve,
     "S: 220 (vsFTPd 3.0.3)\nC: user anon\nS: 331 password please\nC: pass s3cret\nS: 230 logged in\n" + kTypeI +
         "C: FEAT\nS: 211-Features:\nS:  MDTM\nS:  SIZE\nS: 211 End\nC: EPSV\nP: epsv\n"
         "C: MDTM a\nC: RETR a\nC: EPSV\nS: 213 20240102030405\nS: 150 go\nD> accept\nD< 1\nD: close\nS: 226 ok\n"
         "P: epsv\nC: MDTM b\nC: RETR b\nC: EPSV\nS: 550 no time\nS: 150 go\nD> accept\nD< 2\nD: close\n"
         "S: 226 ok\nP: epsv\n",
     0, {}, two_records("", ""),
     [](const ScratchDir& d, Peer&) {
       // The second file has to arrive although its MDTM was answered with 550: a missing host
       // time does not fail the transfer.
       EXPECT_EQ(d.read("a") + d.read("b"), "12");
       struct stat st {};
       ASSERT_EQ(::stat(d.file("a").c_str(), &st), 0);
       // MDTM times are in UTC, and this is 20240102030405 in seconds since 1970: 1704067200 for
       // the start of 2024, 86400 for one day, and 11045 for 3:04:05. A conversion that used the
       // local zone would pass only on machines set to UTC.
       EXPECT_EQ(st.st_mtime, 1704164645);
     }},
    // Active, the MDTM goes with the PORT.
    {"MdtmGoesAheadWithPort", run_ftp_retrieve,
     "S: 220 (vsFTPd 3.0.3)\nC: user anon\nS: 331 password please\nC: pass s3cret\nS: 230 logged in\n" + kTypeI +
         "C: FEAT\nS: 211-Features:\nS:  MDTM\nS: 211 End\nC: MDTM a\nC: PORT 127,000,000,001,*\n"
         "S: 213 20240102030405\nS: 200 ok\nC: RETR a\nS: 150 go\nD> connect\nD< 1\nD: close\nS: 226 ok\n",
     0, {},
     [](CommandRecord& r, const ScratchDir&) {
       // The passive field stays as base_record left it, and the script expects PORT. Here the
       // RETR is not sent ahead: it follows the replies to both MDTM and PORT.
       r.host_file.set("a");
       r.local_file.set("a");
     },
     [](const ScratchDir& d, Peer&) {
       struct stat st {};
       ASSERT_EQ(::stat(d.file("a").c_str(), &st), 0);
       // The same reply as in the passive case above has to give the same time, whichever command
       // the MDTM went out with.
       EXPECT_EQ(st.st_mtime, 1704164645);
     }},
    {"RefusedRetrieveKeepsTheEpsvForTheNext", run_ftp_retrieve,
     kPipelinedLogon +
         "C: RETR a\nC: EPSV\nS: 550 gone\nP: epsv\n"
         "C: RETR b\nC: EPSV\nS: 150 go\nD> accept\nD< 2\nD: close\nS: 226 ok\nP: epsv\n",
     80, {"Error retrieving FTP file: 550 gone"}, two_records("old", ""),
     [](const ScratchDir& d, Peer&) {
       // The refusal must leave the first file with its earlier content. The second record then
       // uses the port from the EPSV sent along with the refused RETR, and its success does not
       // clear the result of 80.
       EXPECT_EQ(d.read("a"), "old");
       EXPECT_EQ(d.read("b"), "2");
     }},
};

// TYPE(ascii): CR LF becomes LF into a local file, LF becomes CR LF going
// out; a lone CR stays, a last line without a line end too, and a CR at the
// end of one piece of data still meets the LF of the next.
const std::vector<FtpCase> kAsciiCases = {
    {"RetrieveToLocalForm", run_ftp_retrieve,
     kLogon + "C: type a\nS: 200 ok\n" + kPort +
         "C: RETR t.txt\nS: 150 go\nD> connect\nD< one\\r\nW: 50\nD< \\ntwo\\r\\rthree\\r\\nlone\\rcr\\r\\nlast\n"
         "D: close\nS: 226 ok\n",
     0, {},
     [](CommandRecord& r, const ScratchDir&) {
       // The script pauses after "one" and its CR, so the LF arrives in a later piece. A CR at the
       // end of a piece must be held back until the next byte is known; writing it at once would
       // leave "one" followed by CR LF in the local file.
       r.ascii_mode = 1;
       r.local_file.set("t.txt");
       r.host_file.set("t.txt");
     },
     [](const ScratchDir& d, Peer&) { EXPECT_EQ(d.read("t.txt"), "one\ntwo\r\rthree\nlone\rcr\nlast"); }},
    {"StoreToNetworkForm", run_ftp_send,
     kLogon + "C: type a\nS: 200 ok\n" + kPort + "C: STOR t.txt\nS: 150 go\nD> connect\nD: recv\nS: 226 ok\n", 0, {},
     [](CommandRecord& r, const ScratchDir& d) {
       // Covers four spots in one short text: a plain LF, a lone CR between b and c, an empty
       // line, and a last line with no end. Only the three LFs gain a CR, and nothing is added
       // after "end".
       d.write("t.txt", "a\nb\rc\n\nend");
       r.ascii_mode = 1;
       r.local_file.set("t.txt");
       r.host_file.set("*");
     },
     [](const ScratchDir&, Peer& s) { EXPECT_EQ(s.data(), "a\r\nb\rc\r\n\r\nend"); }},
    // CR LF in the file stays one CR LF, also when a read block (256 KiB)
    // ends between the CR and the LF.
    {"StoreKeepsCrLf", run_ftp_send,
     kLogon + "C: type a\nS: 200 ok\n" + kPort + "C: STOR t.txt\nS: 150 go\nD> connect\nD: recv\nS: 226 ok\n", 0, {},
     [](CommandRecord& r, const ScratchDir& d) {
       // The lengths are chosen to place the last long line's end across two read blocks. The
       // first three lines take 6, 5 and 3 bytes, 14 in all; with 262129 x's the CR lands at
       // offset 262143, the last byte of a 256 KiB block, and its LF starts the next. Any change
       // to the text before it must be balanced in the count of x's.
       std::string text = "mine\r\nbare\n\r\r\n" + std::string(256 * 1024 - 15, 'x') + "\r\nnext\n";
       d.write("t.txt", text);
       r.ascii_mode = 1;
       r.local_file.set("t.txt");
       r.host_file.set("*");
     },
     [](const ScratchDir&, Peer& s) {
       // Just two lines differ from the file, "bare" and "next", so the expected data is two bytes
       // longer than the input. A CR added at the block border would show up as a third.
       const std::string want =
           "mine\r\nbare\r\n\r\r\n" + std::string(256 * 1024 - 15, 'x') + "\r\nnext\r\n";
       // The size is compared first because it gives a short, readable failure; the contents are
       // too long to print.
       ASSERT_EQ(s.data().size(), want.size());
       EXPECT_TRUE(s.data() == want);
     }},
};

// The client over IPv6: EPRT for active mode, EPSV for passive.
TEST(FtpIpv6, ActiveAndPassiveOverLoopback) {
  // Checked before the time scale is changed, since skipping returns from the test at once and
  // would leave the changed scale behind for later tests.
  if (!test::ipv6_loopback_available()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  // This test does not use the FtpCaseTest fixture, so it has to shorten the waits itself and set
  // the scale back at its end.
  set_time_scale(0.05);
  for (bool pasv : {false, true}) {
    SCOPED_TRACE(pasv ? "passive" : "active");
    ScratchDir dir;
    // PORT has no room for an IPv6 address, so active mode must use EPRT, where the 2 is the
    // protocol number for IPv6. The star stands where the port goes, which is not known when the
    // script is written.
    const std::string data_steps = pasv ? "C: EPSV\nP: epsv\nC: RETR f\nS: 150 go\nD> accept\n"
                                        : "C: EPRT |2|::1|*\nS: 200 EPRT ok\nC: RETR f\nS: 150 go\nD> connect\n";
    Peer server(kLogon + kTypeI + data_steps + "D< over six\nD: close\nS: 226 ok\n", 8000, true);
    CommandRecord r = base_record(dir, server.port());
    r.host.set("::1");
    r.passive = pasv ? kChoiceYes : kChoiceNo;
    r.local_file.set("f");
    r.host_file.set("f");
    // The messages go to the scratch directory itself here, and the file may not exist if the
    // driver wrote nothing, so it is tested for before it is read into the failure text.
    EXPECT_EQ(run_ftp_retrieve(r), 0) << (dir.exists("messages.txt") ? dir.read("messages.txt") : "");
    server.finish();
    for (const auto& e : server.errors()) ADD_FAILURE() << "server: " << e;
    EXPECT_EQ(dir.read("f"), "over six");
  }
  set_time_scale(1.0);
}

// Asks for TLS in the given mode and, unless told otherwise, accepts certificates from the test
// CA. The default is evaluated at each call, so the CA is set up by the time the first row that
// needs it is built. The host file is set as well because the delete driver needs a name.
auto with_tls(std::int32_t mode, std::string ca = test::TestCa::get().ca_file()) {
  return [=](CommandRecord& r, const ScratchDir&) {
    r.tls_mode = mode;
    r.ca_file.set(ca);
    r.host_file.set("x");
  };
}

// TLS asked for: nothing of the login goes out unless the connection is
// encrypted first.
const std::vector<FtpCase> kTlsCases = {
    {"AuthTlsRefusedSendsNoLogin", run_ftp_delete, "S: 220 hi\nC: AUTH TLS\nS: 500 AUTH not understood\n", 62,
     {"The FTP server refused to start TLS: 500 AUTH not understood"}, with_tls(kTlsYes), nullptr},
    {"AuthTlsUnansweredSendsNoLogin", run_ftp_delete, "S: 220 hi\nC: AUTH TLS\nX: close\n", 62,
     {"The FTP server refused to start TLS: no reply"}, with_tls(kTlsYes), nullptr},
    {"CaFileMissing", run_ftp_delete, "N: 300", 77, {"The CA certificate file /nonexistent/ca.pem cannot be used"},
     with_tls(kTlsYes, "/nonexistent/ca.pem"), nullptr},
    {"CaFileMalformed", run_ftp_delete, "N: 300", 77, {"cannot be used"},
     with_tls(kTlsImplicit, test::TestCa::get().malformed_file()), nullptr},
    {"NotThroughAProxy", run_ftp_delete, "N: 300", 5, {"TLS does not go through an FTP proxy"},
     [](CommandRecord& r, const ScratchDir& d) {
       with_tls(kTlsYes)(r, d);
       r.proxy_host.set("127.0.0.1");
       // The proxy is the scripted server itself, so the address is a working one and the refusal
       // with result 5 comes from combining TLS with a proxy, not from a failed connection.
       r.proxy_port = r.port;
     },
     nullptr},
};

// FTPS data that ends without TLS's close_notify: only the final reply and,
// when the 150 reply announced one, the size (in every mode) prove the file
// whole; with close_notify the rules of plain FTP hold.
std::string ftps_retrieve(const std::string& type, const std::string& opening, const std::string& data,
                          const std::string& end, const std::string& final_reply) {
  // The greeting is sent here, ahead of AUTH TLS, so the first line of kLogon, its own greeting,
  // is cut off and only the USER and PASS exchange remains. This relies on that greeting being one
  // line. The login comes after the handshake, and PBSZ and PROT P follow it so that the data
  // connection is encrypted as well.
  return "S: 220 hi\nC: AUTH TLS\nS: 234 go ahead\nT: accept\n" + kLogon.substr(kLogon.find('\n') + 1) +
         "C: PBSZ 0\nS: 200 ok\nC: PROT P\nS: 200 ok\nC: type " + type + "\nS: 200 ok\n" + kPort +
         "C: RETR f\nS: " + opening + "\nD> connect\nD: tls\nD< " + data + "\nD: " + end + "\n" + final_reply;
}

// The flag has to agree with the type given to ftps_retrieve in the same row, true with "a" and
// false with "i"; otherwise the client's TYPE does not fit the script. The target always holds
// "precious" beforehand, so the check can tell a kept file from a replaced one.
auto ftps_into_keep(bool ascii) {
  return [=](CommandRecord& r, const ScratchDir& d) {
    existing_target("f")(r, d);
    r.tls_mode = kTlsYes;
    r.ca_file.set(test::TestCa::get().ca_file());
    r.ascii_mode = ascii ? 1 : 0;
  };
}

// Like target_kept, but with the content as an argument: "precious" when the transfer has to fail,
// the received data when it has to succeed. In both outcomes no second file may remain beside it.
auto kept_as(const char* content) {
  return [=](const ScratchDir& d, Peer&) {
    EXPECT_EQ(d.read("keep.bin"), content);
    expect_only(d, {"keep.bin"});
  };
}

// The announced 10 bytes fit the data "0123456789" exactly, while "01234" falls short and gives
// "Received 5 of 10 bytes".
const std::string kOpening10 = "150 Opening BINARY mode data connection for f (10 bytes)";
// 4 is the size of the host's own file, two lines of a letter and LF. In ASCII mode the same lines
// cross the network with CR LF and make 6 bytes, so the count cannot match even when everything
// arrived.
const std::string kOpeningAscii = "150 Opening ASCII mode data connection for f (4 bytes)";

// The word "cut" ends the data without close_notify, and "close" ends it properly. The two ASCII
// rows send the same bytes and replies and differ only in that word: after a cut, 6 bytes against
// the announced 4 is a failure, and after a proper end it is accepted. With no announced size, a
// cut followed by 226 passes, because nothing contradicts the final reply.
const std::vector<FtpCase> kFtpsTruncationCases = {
    {"CutButTheAnnouncedSizeAndTheFinalReply", run_ftp_retrieve,
     ftps_retrieve("i", kOpening10, "0123456789", "cut", "S: 226 ok\n"), 0, {}, ftps_into_keep(false),
     kept_as("0123456789")},
    {"CutShortOfTheAnnouncedSize", run_ftp_retrieve, ftps_retrieve("i", kOpening10, "01234", "cut", "S: 226 ok\n"),
     80, {"Error retrieving FTP file: Received 5 of 10 bytes."}, ftps_into_keep(false), kept_as("precious")},
    {"CutWithoutTheFinalReply", run_ftp_retrieve, ftps_retrieve("i", "150 go", "01234", "cut", "X: close\n"), 80,
     {}, ftps_into_keep(false), kept_as("precious")},
    {"CutWithTheFinalReplyAndNoSize", run_ftp_retrieve, ftps_retrieve("i", "150 go", "01234", "cut", "S: 226 ok\n"),
     0, {}, ftps_into_keep(false), kept_as("01234")},
    // In ASCII the size announced is the host file's: only a cut holds the
    // data to it.
    {"AsciiCutOffTheAnnouncedSize", run_ftp_retrieve,
     ftps_retrieve("a", kOpeningAscii, "a\\r\\nb\\r\\n", "cut", "S: 226 ok\n"), 80,
     {"Error retrieving FTP file: Received 6 of 4 bytes."}, ftps_into_keep(true), kept_as("precious")},
    {"AsciiClosedWithCloseNotify", run_ftp_retrieve,
     ftps_retrieve("a", kOpeningAscii, "a\\r\\nb\\r\\n", "close", "S: 226 ok\n"), 0, {}, ftps_into_keep(true),
     kept_as("a\nb\n")},
};

// The certificate a server shows in implicit TLS, refused before anything
// is sent.
TEST(FtpTls, UntrustedCertificatesEndBeforeTheLogin) {
  // Like the IPv6 test, this one runs without the fixture and resets the scale in its last line.
  set_time_scale(0.05);
  // Each reason is a fragment that is searched for in the messages, so the first may stop in the
  // middle of the TLS library's own sentence. A library that words its errors differently would
  // need these texts changed.
  for (const auto& [cert, reason] :
       {std::pair{"unknown-ca", "The certificate of 127.0.0.1 is not trusted: unable to get local issuer"},
        std::pair{"other-name", "Cannot verify 127.0.0.1: certificate is for another name (other.example)."},
        std::pair{"expired", "The certificate of 127.0.0.1 is not trusted: certificate has expired"}}) {
    ScratchDir dir;
    // No handshake completes, and nothing is sent.
    Peer peer(std::string("T: refused ") + cert + "\n");
    CommandRecord r = base_record(dir, peer.port());
    // In implicit mode the handshake comes before the greeting, so a refused certificate leaves no
    // point at which the client could have sent a command.
    with_tls(kTlsImplicit)(r, dir);
    // 60 stands for a certificate that was refused, as distinct from the 62 of a server that does
    // not agree to AUTH TLS.
    EXPECT_EQ(run_ftp_delete(r), 60);
    test::expect_played(peer);
    // The bytes the server received are looked at directly: the result and message alone would not
    // show that the user name had stayed unsent.
    EXPECT_TRUE(peer.raw().empty());
    std::string messages = dir.read("messages.txt");
    EXPECT_NE(messages.find(reason), std::string::npos) << messages;
  }
  // TLSVERIFY(no) takes the same certificate, with a warning naming the host.
  ScratchDir dir;
  // The same unknown-CA certificate as in the first round above, but this time the handshake has
  // to complete. The script stops after the 331, so the session cannot finish; that is why the
  // driver's result is not looked at below and only the warning is.
  Peer peer("T: accept unknown-ca\nR: 220 ready\nC: user anon\nR: 331 pw\nH:\n");
  CommandRecord r = base_record(dir, peer.port());
  with_tls(kTlsImplicit)(r, dir);
  r.tls_no_verify = 1;
  run_ftp_delete(r);
  test::expect_played(peer);
  EXPECT_NE(dir.read("messages.txt").find("Warning: the certificate of 127.0.0.1 is not verified"), std::string::npos);
  set_time_scale(1.0);
}

// Names the tests after their rows instead of by index. GoogleTest requires these names to be
// unique within one instantiation and made of letters, digits and underscores, so the name of a
// new row may contain no blanks or dashes.
auto case_name = [](const ::testing::TestParamInfo<FtpCase>& info) { return std::string(info.param.name); };
// A table runs only if it has a line here; a new one that is left out would go untested without a
// failure. The first argument becomes part of the test name, as in
// Retrieve/FtpCaseTest.PlaysScript/AsciiSendsTypeA, so one group can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Retrieve, FtpCaseTest, ::testing::ValuesIn(kRetrieveCases), case_name);
INSTANTIATE_TEST_SUITE_P(Store, FtpCaseTest, ::testing::ValuesIn(kStoreCases), case_name);
INSTANTIATE_TEST_SUITE_P(Host, FtpCaseTest, ::testing::ValuesIn(kHostCases), case_name);
INSTANTIATE_TEST_SUITE_P(Logon, FtpCaseTest, ::testing::ValuesIn(kLogonCases), case_name);
INSTANTIATE_TEST_SUITE_P(Tls, FtpCaseTest, ::testing::ValuesIn(kTlsCases), case_name);
INSTANTIATE_TEST_SUITE_P(FtpsTruncation, FtpCaseTest, ::testing::ValuesIn(kFtpsTruncationCases), case_name);
INSTANTIATE_TEST_SUITE_P(Passive, FtpCaseTest, ::testing::ValuesIn(kPassiveCases), case_name);
INSTANTIATE_TEST_SUITE_P(Pipelined, FtpCaseTest, ::testing::ValuesIn(kPipelinedCases), case_name);
INSTANTIATE_TEST_SUITE_P(Ascii, FtpCaseTest, ::testing::ValuesIn(kAsciiCases), case_name);

}  // namespace
}  // namespace brimlet
