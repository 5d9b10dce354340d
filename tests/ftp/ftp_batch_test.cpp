// Wildcard transfers and synchronisation against the scripted server, and
// the time rules they rest on.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "ftp/ftp_batch.h"
#include "ftp/ftp_drivers.h"
#include "ftp_case.h"

namespace brimlet {
namespace {

// Sets a file's last-write time to a local date and time.
void set_local_time(const std::string& path, int y, int mo, int d, int h, int mi, int s) {
  std::tm tm {};
  // std::tm counts years from 1900 and months from 0, so March 2020 is stored as 120 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applies on that date. With 0,
  // summer times could come out an hour off.
  tm.tm_isdst = -1;
  // The first entry is the access time and the second the write time. Nanoseconds are zero, so
  // comparisons to the second are exact.
  timespec times[2] = {{std::mktime(&tm), 0}, {std::mktime(&tm), 0}};
  // ASSERT_EQ leaves this helper alone: the test is marked as failed, but the caller carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The text is written first because writing would reset the time. The content is 11 characters
// plus the name, so "x.txt" gives 16 bytes and "same.txt" 19; cases that compare sizes depend on
// this, and a change of the text would break them. Without an explicit time the file is dated
// noon, later than the midnight that a listing with a year stands for.
void local_file(const ScratchDir& d, const std::string& name, int y, int mo, int day, int h = 12, int mi = 0,
                int s = 0) {
  d.write(name, "content of " + name);
  set_local_time(d.file(name), y, mo, day, h, mi, s);
}

// The data half of a LIST exchange: connect, the lines, close and the final 226. The caller writes
// the port step, the LIST command and its 150 reply in front of it. The line ends are written as
// escapes for the script reader, and an empty list plays a listing without lines.
std::string listing(std::initializer_list<std::string> lines) {
  std::string script = "D> connect\n";
  for (const auto& l : lines) script += "D< " + l + "\\r\\n\n";
  return script + "D: close\nS: 226 Directory send OK.\n";
}

// One complete upload on its own data connection. It pins the host path and the order of commands;
// the bytes received are not compared here.
std::string store(const std::string& path) {
  return kPort + "C: STOR " + path + "\nS: 150 Ok to send data.\nD> connect\nD: recv\nS: 226 ok\n";
}

// One complete download. Cases pass their own data where they check which host file ended up under
// which local name.
std::string retrieve(const std::string& path, const std::string& data = "data") {
  return kPort + "C: RETR " + path + "\nS: 150 Opening\nD> connect\nD< " + data + "\nD: close\nS: 226 ok\n";
}

// Each row holds a name, the driver to run, the server script, the expected result, texts expected
// in the output, a setup step and an optional check afterwards. The scripts fix the order of
// commands, so logon and the type setting come before any search for files, even in a run that
// finds none.
const std::vector<FtpCase> kSendAllCases = {
    {"SinceEqualPassesOneSecondAboveFails", run_ftp_send_all, kLogon + kTypeI + store("b.txt"), 0,
     {"Sending [1 of 1] --> "},
     [](CommandRecord& r, const ScratchDir& d) {
       // The bound is 14:07:02. b.txt has exactly that time and is sent, a.txt is two seconds
       // earlier and is dropped, so the count reads 1 of 1.
       local_file(d, "a.txt", 2020, 3, 5, 14, 7, 0);
       local_file(d, "b.txt", 2020, 3, 5, 14, 7, 2);
       local_file(d, ".hidden", 2024, 1, 1);
       r.local_file.set("*.txt");
       r.since.set("20200305 140702");
     },
     nullptr},
    {"CaseUpper", run_ftp_send_all, kLogon + kTypeI + store("pub/README.TXT"), 0, {},
     [](CommandRecord& r, const ScratchDir& d) {
       // The case change applies to the file name alone: readme.txt goes to pub/README.TXT while
       // the directory stays lower case.
       local_file(d, "readme.txt", 2020, 1, 1);
       r.local_file.set("*");
       r.host_dir.set("pub");
       r.name_case = 1;
     },
     nullptr},
    {"CaseLower", run_ftp_send_all, kLogon + kTypeI + store("readme.txt"), 0, {},
     [](CommandRecord& r, const ScratchDir& d) {
       local_file(d, "README.TXT", 2020, 1, 1);
       r.local_file.set("*");
       r.name_case = 2;
     },
     nullptr},
    {"NothingMatches", run_ftp_send_all, kLogon + kTypeI, 90, {"No files matching the description were found."},
     [](CommandRecord& r, const ScratchDir& d) {
       // "*" does not match a name that starts with a dot, so the directory counts as empty and
       // the result is 90.
       local_file(d, ".profile", 2020, 1, 1);
       r.local_file.set("*");
     },
     nullptr},
    {"OneFailureAmongSeveral", run_ftp_send_all,
     kLogon + kTypeI + kPort + "C: STOR a.bin\nS: 553 Could not create file.\n" + store("b.bin"), 75,
     {"Sending [1 of 2] --> ", "Error storing FTP file: 553 Could not create file.", "Sending [2 of 2] --> "},
     [](CommandRecord& r, const ScratchDir& d) {
       // The refused a.bin does not stop b.bin, yet the result stays 75 after the later success.
       // Both files count in the total, whatever becomes of them.
       local_file(d, "a.bin", 2020, 1, 1);
       local_file(d, "b.bin", 2020, 1, 1);
       r.local_file.set("*.bin");
     },
     nullptr},
};

const std::vector<FtpCase> kRetrieveAllCases = {
    {"PlainFilesOnlyDotfileLosesDot", run_ftp_retrieve_all,
     kLogon + kTypeI + kPort + "C: LIST pub/\nS: 150 Here comes the directory listing.\n" +
         listing({"total 8", "drwxr-xr-x 2 o g 4096 Mar  5  2020 sub", "-rw-r--r-- 1 o g 4 Mar  5  2020 .profile",
                  "lrwxrwxrwx 1 o g 4 Mar  5  2020 link -> x", "-rw-r--r-- 1 o g 4 Mar  5  2020 a.txt"}) +
         retrieve("pub/.profile", "prof") + retrieve("pub/a.txt", "aaa"),
     0, {"[2] host files found.", "Retrieving [1 of 2] --> pub/.profile", "Retrieving [2 of 2] --> pub/a.txt"},
     [](CommandRecord& r, const ScratchDir&) { r.host_file.set("pub/*"); },
     [](const ScratchDir& d, Peer&) {
       // The host's .profile is stored without its dot. The closing check also shows that the
       // directory and the link left nothing behind.
       EXPECT_EQ(d.read("profile"), "prof");
       EXPECT_EQ(d.read("a.txt"), "aaa");
       expect_only(d, {"profile", "a.txt"});
     }},
    {"OneFileFound", run_ftp_retrieve_all,
     kLogon + kTypeI + kPort + "C: LIST\nS: 150 ok\n" + listing({"-rw-r--r-- 1 o g 4 Mar  5  2020 only.txt"}) +
         retrieve("only.txt"),
     0, {"[1] host file found."}, [](CommandRecord& r, const ScratchDir&) { r.host_file.set("**"); }, nullptr},
    {"SinceFiltersHostFiles", run_ftp_retrieve_all,
     kLogon + kTypeI + kPort + "C: LIST *.log\nS: 150 ok\n" +
         listing({"-rw-r--r-- 1 o g 4 Mar  4  2020 old.log", "-rw-r--r-- 1 o g 4 Mar  5  2020 new.log"}) +
         retrieve("new.log"),
     0, {"[1] host file found."},
     [](CommandRecord& r, const ScratchDir&) {
       // A listing line with a year has no time of day and is read as midnight. new.log is
       // therefore exactly on the bound and passes, while old.log, a day earlier, is left out.
       r.host_file.set("*.log");
       r.since.set("20200305 000000");
     },
     nullptr},
    {"NoneFound", run_ftp_retrieve_all,
     kLogon + kTypeI + kPort + "C: LIST\nS: 150 ok\n" + listing({"drwxr-xr-x 2 o g 4096 Mar  5  2020 sub"}), 91,
     {"No host files matching the description were found."},
     [](CommandRecord& r, const ScratchDir&) { r.host_file.set("**"); }, nullptr},
    // A NUL in a listed name makes no local file (nor a field's value).
    {"NulInANameIsSkippedAsUnsafe", run_ftp_retrieve_all,
     kLogon + kTypeI + kPort + "C: LIST\nS: 150 ok\n" +
         listing({"-rw-r--r-- 1 o g 4 Mar  5  2020 a\\0b", "-rw-r--r-- 1 o g 4 Mar  5  2020 c.txt"}) +
         retrieve("c.txt"),
     77, {"[2] host files found.", "Host file skipped: its name cannot be a local file name (a?b)."},
     [](CommandRecord& r, const ScratchDir&) { r.host_file.set("**"); },
     [](const ScratchDir& d, Peer&) { expect_only(d, {"c.txt"}); }},
    {"FailureAndUnsafeNameDoNotStopTheRest", run_ftp_retrieve_all,
     kLogon + kTypeI + kPort + "C: LIST\nS: 150 ok\n" +
         listing({"-rw-r--r-- 1 o g 4 Mar  5  2020 a.txt", "-rw-r--r-- 1 o g 4 Mar  5  2020 ev\\\\il",
                  "-rw-r--r-- 1 o g 4 Mar  5  2020 c.txt"}) +
         kPort + "C: RETR a.txt\nS: 550 Failed to open file.\n" + retrieve("c.txt"),
     80, {"[3] host files found.", "Error retrieving FTP file: 550 Failed to open file.", "cannot be a local file name"},
     [](CommandRecord& r, const ScratchDir&) { r.host_file.set("**"); },
     [](const ScratchDir& d, Peer&) { expect_only(d, {"c.txt"}); }},
};

// These rows cover both directions. Files that need no transfer still take a number, which is why
// the first message can read "2 of 4". Nothing to update is a success with 0, unlike an empty
// listing, which gives 95.
const std::vector<FtpCase> kSyncCases = {
    {"HostUpdatesMissingNewerAndDirectoryNamed", run_ftp_sync_host,
     kLogon + kTypeI + kPort + "C: LIST pub\nS: 150 ok\n" +
         listing({"-rw-r--r-- 1 o g 4 Mar  5  2021 a.txt", "-rw-r--r-- 1 o g 4 Jan  1  2000 b.txt",
                  "drwxr-xr-x 2 o g 4096 Mar  5  2021 c.txt", "-rw-r--r-- 1 o g 4 Mar  5  2021 D.txt"}) +
         store("pub/b.txt") + store("pub/c.txt") + store("pub/d.txt"),
     0, {"[4] local files found", "Updating [2 of 4] --> pub/b.txt", "Updating [3 of 4] --> pub/c.txt",
         "Updating [4 of 4] --> pub/d.txt"},
     [](CommandRecord& r, const ScratchDir& d) {
       // The four files have the same date, so the listing decides. The host's a.txt is a year
       // newer and stays; its b.txt is older and is replaced. The host's c.txt is a directory, so
       // no file of that name counts as present, and D.txt differs in case, so d.txt counts as
       // missing. The dotfile is neither counted nor sent.
       local_file(d, "a.txt", 2020, 3, 5);
       local_file(d, "b.txt", 2020, 3, 5);
       local_file(d, "c.txt", 2020, 3, 5);
       local_file(d, "d.txt", 2020, 3, 5);
       local_file(d, ".secret", 2020, 3, 5);
       r.local_file.set("*");
       r.host_file.set("pub");
     },
     nullptr},
    {"HostNothingToDo", run_ftp_sync_host,
     kLogon + kTypeI + kPort + "C: LIST\nS: 150 ok\n" + listing({"-rw-r--r-- 1 o g 4 Mar  5  2020 a.txt"}), 0,
     {"[1] local file found.", "No host files required update."},
     [](CommandRecord& r, const ScratchDir& d) {
       // Two seconds before the host's midnight, and so in an earlier minute: the host copy is
       // newer and stays, although the sizes differ.
       local_file(d, "a.txt", 2020, 3, 4, 23, 59, 58);
       r.local_file.set("*");
       // "//" stands for the directory reached at logon, hence the LIST without an argument.
       r.host_file.set("//");
     },
     nullptr},
    {"LocalRetrievesMissingAndNewer", run_ftp_sync_local,
     kLogon + kTypeI + kPort + "C: LIST pub\nS: 150 ok\n" +
         listing({"-rw-r--r-- 1 o g 19 Mar  5  2020 same.txt", "-rw-r--r-- 1 o g 4 Mar  6  2020 newer.txt",
                  "-rw-r--r-- 1 o g 4 Mar  6  2020 .profile", "drwxr-xr-x 2 o g 4 Mar  6  2020 dir"}) +
         retrieve("pub/newer.txt", "new") + retrieve("pub/.profile", "prof"),
     0, {"[3] host files found.", "Updating [2 of 3] --> ", "Updating [3 of 3] --> "},
     [](CommandRecord& r, const ScratchDir& d) {
       // Time and size both agree with the listing (midnight, 19 bytes), so the file is left
       // alone. The next file is two seconds older than the host's and is retrieved.
       local_file(d, "same.txt", 2020, 3, 5, 0, 0, 0);
       local_file(d, "newer.txt", 2020, 3, 5, 23, 59, 58);
       r.local_file.set(".");
       r.host_dir.set("pub");
       r.host_file.set("**");
     },
     [](const ScratchDir& d, Peer&) {
       EXPECT_EQ(d.read("newer.txt"), "new");
       EXPECT_EQ(d.read("profile"), "prof");
       // The unchanged text shows that same.txt was not fetched again. The dotfile is compared and
       // stored under its name without the dot.
       EXPECT_EQ(d.read("same.txt"), "content of same.txt");
     }},
    {"LocalNothingToDo", run_ftp_sync_local,
     kLogon + kTypeI + kPort + "C: LIST\nS: 150 ok\n" + listing({"-rw-r--r-- 1 o g 4 Mar  5  2020 a.txt"}), 0,
     {"[1] host file found.", "No local files required update."},
     [](CommandRecord& r, const ScratchDir& d) {
       // Noon is later than the listing's midnight, so the local file counts as newer and is kept,
       // although it has 16 bytes against the host's 4.
       local_file(d, "a.txt", 2020, 3, 5);
       r.local_file.set(".");
       r.host_file.set("**");
     },
     nullptr},
    {"LocalEmptyListing", run_ftp_sync_local, kLogon + kTypeI + kPort + "C: LIST\nS: 150 ok\n" + listing({"total 0"}),
     95, {"No files matching the description were found."},
     [](CommandRecord& r, const ScratchDir&) {
       // The "total 0" line is not an entry. With no entries at all the result is 95, not the 0 of
       // a run that finds everything up to date.
       r.local_file.set(".");
       r.host_file.set("**");
     },
     nullptr},
    {"LocalFailedRetrievalKeepsFile", run_ftp_sync_local,
     kLogon + kTypeI + kPort + "C: LIST\nS: 150 ok\n" + listing({"-rw-r--r-- 1 o g 4 Mar  6  2020 a.txt"}) + kPort +
         "C: RETR a.txt\nS: 150 go\nD> connect\nD< part\nD: close\nS: 426 Failure writing network stream.\n",
     80, {"Error retrieving FTP file: 426"},
     [](CommandRecord& r, const ScratchDir& d) {
       local_file(d, "a.txt", 2020, 3, 5);
       r.local_file.set(".");
       r.host_file.set("**");
     },
     [](const ScratchDir& d, Peer&) { EXPECT_EQ(d.read("a.txt"), "content of a.txt"); }},
};

// A listing gives minutes only: within the same minute the sizes decide,
// outside it the times do, so a newer local file is never overwritten.
const std::vector<FtpCase> kSameMinuteCases = {
    {"LocalTakesTheHostCopyOfTheSameMinuteWhenTheSizeDiffers", run_ftp_sync_local,
     kLogon + kTypeI + kPort + "C: LIST\nS: 150 ok\n" +
         listing({"-rw-r--r-- 1 o g 5 Mar  5  2020 x.txt", "-rw-r--r-- 1 o g 16 Mar  5  2020 y.txt",
                  "-rw-r--r-- 1 o g 5 Mar  5  2020 z.txt"}) +
         retrieve("x.txt", "fresh"),
     0, {"Updating [1 of 3] --> "},
     [](CommandRecord& r, const ScratchDir& d) {
       // The host's time reads as 00:00:00. Compared by seconds, this file would look newer than
       // the host's and be kept; within the minute, 16 bytes against 5 decide for the retrieval.
       local_file(d, "x.txt", 2020, 3, 5, 0, 0, 20);  // same minute, 16 bytes
       local_file(d, "y.txt", 2020, 3, 5, 0, 0, 40);  // same minute, same size
       local_file(d, "z.txt", 2020, 3, 5, 0, 5, 0);   // newer: kept whatever its size
       r.local_file.set(".");
       r.host_file.set("**");
     },
     [](const ScratchDir& d, Peer&) {
       EXPECT_EQ(d.read("x.txt"), "fresh");
       EXPECT_EQ(d.read("z.txt"), "content of z.txt");
     }},
    {"HostTakesTheLocalCopyOfTheSameMinuteWhenTheSizeDiffers", run_ftp_sync_host,
     kLogon + kTypeI + kPort + "C: LIST\nS: 150 ok\n" +
         listing({"-rw-r--r-- 1 o g 99 Mar  5  2020 a.txt", "-rw-r--r-- 1 o g 16 Mar  5  2020 b.txt",
                  "-rw-r--r-- 1 o g 99 Mar  5  2020 d.txt"}) +
         store("a.txt"),
     0, {"Updating [1 of 3] --> a.txt"},
     [](CommandRecord& r, const ScratchDir& d) {
       // Here 16 bytes against 99 cause the upload. b.txt is 30 seconds past the listed time, and
       // comparing seconds would send it again without need.
       local_file(d, "a.txt", 2020, 3, 5, 0, 0, 40);  // same minute, other size
       local_file(d, "b.txt", 2020, 3, 5, 0, 0, 30);  // same minute, same size
       local_file(d, "d.txt", 2020, 3, 4, 12, 0, 0);  // older: the host's stays
       // local_file holds a full path in this case, so the directory field is emptied to keep it
       // from being put in front.
       r.local_dir.clear();
       r.local_file.set(d.path());
       r.host_file.set("//");
     },
     nullptr},
};

// A host tree without end: every listing shows one more directory "d".
// The walk goes 32 levels deep and no further (77, with a message).
std::string endless_host_tree() {
  // The single RETR stands after the last LIST, because a local synchronisation walks the whole
  // host tree before it moves a file.
  std::string script = kLogon + kTypeI + kPort + "C: LIST pub\nS: 150 ok\n" +
                       listing({"-rw-r--r-- 1 o g 1 Mar  5  2020 a.txt", "drwxr-xr-x 2 o g 4 Mar  5  2020 d"});
  std::string path = "pub";
  // Together with "pub" itself, level 0, this makes 33 listings. The one at level 32 still shows a
  // "d", but that would be level 33, so no LIST follows for it.
  for (int depth = 1; depth <= 32; ++depth) {
    path += "/d";
    script += kPort + "C: LIST " + path + "\nS: 150 ok\n" + listing({"drwxr-xr-x 2 o g 4 Mar  5  2020 d"});
  }
  return script + retrieve("pub/a.txt", "A");
}

std::string repeated(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// One listing of more directories than a tree may hold.
std::string wide_host_tree() {
  std::string script = kLogon + kTypeI + kPort + "C: LIST pub\nS: 150 ok\nD> connect\n";
  // Counting from 0 to 100000 inclusive gives 100001 directories, one more than the limit. The
  // loop writes the lines itself because listing() takes an initializer list, whose length is
  // fixed in the source. No LIST for a subdirectory follows, and the case using this script
  // expects not even the mirror directory to be made.
  for (int i = 0; i <= 100000; ++i) script += "D< drwxr-xr-x 2 o g 4 Mar  5  2020 d" + std::to_string(i) + "\\r\\n\n";
  return script + "D: close\nS: 226 Directory send OK.\n";
}

// A local tree 34 levels deep: the host is listed down to level 32.
std::string deep_local_tree_script() {
  std::string script = kLogon + kTypeI;
  std::string path = "pub";
  // Levels 0 to 32 are listed, and each answer already contains "d", so no MKD appears in the
  // script.
  for (int depth = 0; depth <= 32; ++depth) {
    script += kPort + "C: LIST " + path + "\nS: 150 ok\n" + listing({"drwxr-xr-x 2 o g 4 Mar  5  2020 d"});
    // The upload comes straight after the listing of its own directory and before the next level
    // is listed. A host synchronisation works through one directory at a time, unlike the local
    // direction, which lists everything first.
    if (depth == 0) script += store("pub/a.txt");
    path += "/d";
  }
  return script;
}

// SYNCHRONIZELOCAL RECURSIVE(yes) of the host's "pub" into "mirror".
void mirror_of_pub(CommandRecord& r, const ScratchDir& d) {
  // A full path goes into local_file, so the directory field must be empty. The setup does not
  // create "mirror": making it is part of what the cases test.
  r.local_dir.clear();
  r.local_file.set(d.file("mirror"));
  r.host_dir.set("pub");
  r.host_file.set("**");
  r.recursive = 1;
}

// A local tree of two files, tree/f.txt and tree/sub/g.txt, for a
// recursive SYNCHRONIZEHOST into `host`.
void host_tree(CommandRecord& r, const ScratchDir& d, const char* host) {
  ::mkdir(d.file("tree").c_str(), 0755);
  ::mkdir(d.file("tree/sub").c_str(), 0755);
  // The directories above must exist before this write. The date is noon on 5 March 2020, older
  // than the 2021 dates in the listing of the second run, which therefore moves nothing.
  local_file(d, "tree/f.txt", 2020, 3, 5);
  local_file(d, "tree/sub/g.txt", 2020, 3, 5);
  r.local_dir.clear();
  r.local_file.set(d.file("tree"));
  // The callers pass relative and absolute paths. In either case the driver has to find out which
  // levels exist before it makes one.
  r.host_file.set(host);
  r.recursive = 1;
}

// RECURSIVE(yes): every directory once, what is missing made on the other
// side, a directory name that cannot be local skipped with a message, the
// counts over the whole tree, within its bounds.
const std::vector<FtpCase> kRecursiveCases = {
    {"LocalTreeOfThreeLevels", run_ftp_sync_local,
     kLogon + kTypeI + kPort + "C: LIST pub\nS: 150 ok\n" +
         listing({"-rw-r--r-- 1 o g 1 Mar  5  2020 a.txt", "drwxr-xr-x 2 o g 4 Mar  5  2020 sub",
                  "drwxr-xr-x 2 o g 4 Mar  5  2020 back\\\\slash", "drwxr-xr-x 2 o g 4 Mar  5  2020 .",
                  "lrwxrwxrwx 1 o g 4 Mar  5  2020 link -> /etc"}) +
         kPort + "C: LIST pub/sub\nS: 150 ok\n" +
         listing({"-rw-r--r-- 1 o g 1 Mar  5  2020 b.txt", "drwxr-xr-x 2 o g 4 Mar  5  2020 deep"}) + kPort +
         "C: LIST pub/sub/deep\nS: 150 ok\n" + listing({"-rw-r--r-- 1 o g 1 Mar  5  2020 c.txt"}) +
         retrieve("pub/a.txt", "A") + retrieve("pub/sub/b.txt", "B") + retrieve("pub/sub/deep/c.txt", "C"),
     77,
     {"[3] host files found.", "Directory skipped: its name cannot be a local file name (back\\slash).",
      "Updating [3 of 3] --> ", "deep was created."},
     mirror_of_pub,
     [](const ScratchDir& d, Peer&) {
       // All three files arrive although the result is 77, which comes from the directory with a
       // backslash in its name. The "." entry is passed over, and the link is not followed.
       EXPECT_EQ(d.read("mirror/a.txt"), "A");
       EXPECT_EQ(d.read("mirror/sub/b.txt"), "B");
       EXPECT_EQ(d.read("mirror/sub/deep/c.txt"), "C");
       EXPECT_FALSE(d.exists("mirror/link"));
     }},
    {"HostTreeMakesMissingDirectories", run_ftp_sync_host,
     kLogon + kTypeI + kPort + "C: LIST pub\nS: 150 ok\n" +
         listing({"drwxr-xr-x 2 o g 4 Mar  5  2020 sub", "-rw-r--r-- 1 o g 16 Mar  5  2020 a.txt"}) +
         kPort + "C: LIST pub/sub\nS: 150 ok\n" + listing({"total 0"}) + store("pub/sub/b.txt") +
         "C: MKD pub/sub/deep\nS: 257 \"pub/sub/deep\" created\n" + store("pub/sub/deep/c.txt"),
     0, {"[3] local files found", "Host directory pub/sub/deep was created."},
     [](CommandRecord& r, const ScratchDir& d) {
       ::mkdir(d.file("tree").c_str(), 0755);
       ::mkdir(d.file("tree/sub").c_str(), 0755);
       ::mkdir(d.file("tree/sub/deep").c_str(), 0755);
       ::mkdir(d.file("tree/.hidden").c_str(), 0755);
       ::symlink("/etc", d.file("tree/link").c_str());
       local_file(d, "tree/a.txt", 2020, 3, 4);  // older than the host's: stays
       // pub/sub is in the listing, so it is listed in turn and not made; its own listing is
       // empty, so b.txt is sent. "deep" is missing there and needs an MKD before its file is
       // stored, after which the new directory is not listed. The hidden directory and the link
       // have no lines in the script, so touching them would fail the case.
       local_file(d, "tree/sub/b.txt", 2020, 3, 5);
       local_file(d, "tree/sub/deep/c.txt", 2020, 3, 5);
       local_file(d, "tree/.hidden/h.txt", 2020, 3, 5);
       r.local_dir.clear();
       r.local_file.set(d.file("tree"));
       r.host_file.set("pub");
       r.recursive = 1;
     },
     nullptr},
    {"EndlessHostTreeStopsAtDepth32", run_ftp_sync_local, endless_host_tree(), 77,
     {"Directory skipped: it is more than 32 levels deep (pub" + repeated("/d", 33) + ")."},
     mirror_of_pub,
     [](const ScratchDir& d, Peer&) {
       EXPECT_EQ(d.read("mirror/a.txt"), "A");
       // Directories are made locally even where they hold no files, down to the last level that
       // was walked.
       EXPECT_TRUE(std::filesystem::is_directory(d.file("mirror" + repeated("/d", 32))));
       EXPECT_FALSE(d.exists("mirror" + repeated("/d", 33)));
     }},
    {"WideHostTreeStopsAt100000Entries", run_ftp_sync_local, wide_host_tree(), 77,
     {"The tree holds more than 100000 entries: the rest of it is left out."},
     mirror_of_pub,
     [](const ScratchDir& d, Peer&) { EXPECT_FALSE(d.exists("mirror")); }},
    {"DeepLocalTreeStopsAtDepth32", run_ftp_sync_host, deep_local_tree_script(), 77,
     {"[1] local file found", "Directory skipped: it is more than 32 levels deep ("},
     [](CommandRecord& r, const ScratchDir& d) {
       std::string path = d.file("tree");
       ::mkdir(path.c_str(), 0755);
       // The path grows inside the argument, so each call makes a child of the directory made just
       // before. Of the 34 levels, the 33rd is the first to be skipped, and that skip gives the
       // 77.
       for (int depth = 1; depth <= 34; ++depth) ::mkdir((path += "/d").c_str(), 0755);
       local_file(d, "tree/a.txt", 2020, 3, 5);
       r.local_dir.clear();
       r.local_file.set(d.file("tree"));
       r.host_file.set("pub");
       r.recursive = 1;
     },
     nullptr},
    // A host directory two levels missing: each level looked up in its
    // parent's listing, the missing ones made parent first, whether the
    // server lists a missing directory as empty or refuses it.
    {"HostTreeIntoMissingDirectory", run_ftp_sync_host,
     kLogon + kTypeI + kPort + "C: LIST upload/new/dir\nS: 150 ok\n" + listing({}) + kPort + "C: LIST\nS: 150 ok\n" +
         listing({"drwxr-xr-x 2 o g 4 Mar  5  2020 upload", "-rw-r--r-- 1 o g 1 Mar  5  2020 new"}) + kPort +
         "C: LIST upload\nS: 150 ok\n" + listing({"lrwxrwxrwx 1 o g 4 Mar  5  2020 other -> new"}) +
         "C: MKD upload/new\nS: 257 \"upload/new\" created\nC: MKD upload/new/dir\nS: 257 \"upload/new/dir\" created\n" +
         store("upload/new/dir/f.txt") + "C: MKD upload/new/dir/sub\nS: 257 created\n" +
         store("upload/new/dir/sub/g.txt"),
     0, {"Host directory upload/new was created.", "Host directory upload/new/dir/sub was created."},
     [](CommandRecord& r, const ScratchDir& d) { host_tree(r, d, "upload/new/dir"); }, nullptr},
    {"HostTreeIntoRefusedDirectory", run_ftp_sync_host,
     kLogon + kTypeI + kPort + "C: LIST /srv/new\nS: 550 No such file or directory.\n" + kPort +
         "C: LIST /\nS: 150 ok\n" + listing({"drwxr-xr-x 2 o g 4 Mar  5  2020 srv"}) + kPort + "C: LIST /srv\nS: 150 ok\n" +
         listing({}) + "C: MKD /srv/new\nS: 257 created\n" + kPort + "C: LIST /srv/new\nS: 150 ok\n" + listing({}) +
         store("/srv/new/f.txt") + "C: MKD /srv/new/sub\nS: 257 created\n" + store("/srv/new/sub/g.txt"),
     0, {"Host directory /srv/new was created."},
     [](CommandRecord& r, const ScratchDir& d) { host_tree(r, d, "/srv/new"); },
     [](const ScratchDir&, Peer& s) {
       // "/srv" shows up in the listing of "/", so only the level below it may be made. As the
       // first LIST was refused, the new directory is listed again after its MKD; where the server
       // answered with an empty listing instead, no second LIST follows.
       for (const auto& line : s.received()) EXPECT_NE(line, "MKD /srv") << "an existing level is made again";
     }},
    {"HostTreeMakeRefused", run_ftp_sync_host,
     kLogon + kTypeI + kPort + "C: LIST new\nS: 150 ok\n" + listing({}) + kPort + "C: LIST\nS: 150 ok\n" + listing({}) +
         "C: MKD new\nS: 550 Permission denied.\n",
     86, {"Host error issuing \"MKD\" command: 550 Permission denied."},
     [](CommandRecord& r, const ScratchDir& d) { host_tree(r, d, "new"); }, nullptr},
    {"HostTreeSecondRunMovesNothing", run_ftp_sync_host,
     kLogon + kTypeI + kPort + "C: LIST upload/new/dir\nS: 150 ok\n" +
         listing({"-rw-r--r-- 1 o g 16 Mar  5  2021 f.txt", "drwxr-xr-x 2 o g 4 Mar  5  2021 sub"}) + kPort +
         "C: LIST upload/new/dir/sub\nS: 150 ok\n" + listing({"-rw-r--r-- 1 o g 16 Mar  5  2021 g.txt"}),
     0, {"No host files required update."},
     [](CommandRecord& r, const ScratchDir& d) { host_tree(r, d, "upload/new/dir"); }, nullptr},
};

// A host file description that names a directory without a "/" at its end
// is that directory (recursion included); one that names a file is that
// file in its directory.
const std::vector<FtpCase> kDirectoryNamedCases = {
    {"SyncLocalHostFileNamesADirectory", run_ftp_sync_local,
     kLogon + kTypeI + kPort + "C: LIST sub\nS: 150 ok\n" +
         listing({"-rw-r--r-- 1 o g 4 Mar  6  2020 nested.txt", "drwxr-xr-x 2 o g 4 Mar  6  2020 deeper"}) + kPort +
         "C: LIST sub/deeper\nS: 150 ok\n" + listing({"-rw-r--r-- 1 o g 4 Mar  6  2020 d.txt"}) +
         retrieve("sub/nested.txt", "N") + retrieve("sub/deeper/d.txt", "D"),
     0, {"[2] host files found.", "Local directory "},
     [](CommandRecord& r, const ScratchDir& d) {
       r.local_dir.clear();
       // Neither "mirror" nor "two" exists yet, so both levels have to be made. "sub" has no slash
       // at its end, and the listed names show it to be a directory.
       r.local_file.set(d.file("mirror/two"));
       r.host_file.set("sub");
       r.recursive = 1;
     },
     [](const ScratchDir& d, Peer&) {
       EXPECT_EQ(d.read("mirror/two/nested.txt"), "N");
       EXPECT_EQ(d.read("mirror/two/deeper/d.txt"), "D");
     }},
    {"SyncLocalHostFileNamesAFile", run_ftp_sync_local,
     kLogon + kTypeI + kPort + "C: LIST pub/one.txt\nS: 150 ok\n" +
         listing({"-rw-r--r-- 1 o g 4 Mar  6  2020 pub/one.txt"}) + retrieve("pub/one.txt", "1"),
     0, {"[1] host file found."},
     [](CommandRecord& r, const ScratchDir&) {
       // The server repeats the requested path as the one name listed, which marks it as a file:
       // it is fetched under that path and stored as one.txt. A single entry with another name, as
       // for "logs" below, means that a directory was named.
       r.local_file.set(".");
       r.host_file.set("pub/one.txt");
     },
     [](const ScratchDir& d, Peer&) { EXPECT_EQ(d.read("one.txt"), "1"); }},
    {"RetrieveAllHostFileNamesADirectory", run_ftp_retrieve_all,
     kLogon + kTypeI + kPort + "C: LIST pub/sub\nS: 150 ok\n" +
         listing({"-rw-r--r-- 1 o g 4 Mar  6  2020 a.txt", "-rw-r--r-- 1 o g 4 Mar  6  2020 b.txt"}) +
         retrieve("pub/sub/a.txt", "a") + retrieve("pub/sub/b.txt", "b"),
     0, {"[2] host files found."}, [](CommandRecord& r, const ScratchDir&) { r.host_file.set("pub/sub"); },
     [](const ScratchDir& d, Peer&) { EXPECT_EQ(d.read("a.txt") + d.read("b.txt"), "ab"); }},
    {"RetrieveAllHostFileNamesADirectoryOfOneFile", run_ftp_retrieve_all,
     kLogon + kTypeI + kPort + "C: LIST logs\nS: 150 ok\n" + listing({"-rw-r--r-- 1 o g 4 Mar  6  2020 today.log"}) +
         retrieve("logs/today.log", "t"),
     0, {"[1] host file found."}, [](CommandRecord& r, const ScratchDir&) { r.host_file.set("logs"); },
     [](const ScratchDir& d, Peer&) { EXPECT_EQ(d.read("today.log"), "t"); }},
};

// RETRIEVEALL: only names that match, never "." or "..", into a local
// directory made when missing; a refused wildcard LIST lists the directory.
const std::vector<FtpCase> kClientMatchingCases = {
    {"RetrieveAllMatchesWhatTheServerLists", run_ftp_retrieve_all,
     kLogon + kTypeI + kPort + "C: LIST logs/*.log\nS: 550 no wildcards here\n" + kPort + "C: LIST logs\nS: 150 ok\n" +
         listing({"-rw-r--r-- 1 o g 1 Mar  5  2020 a.log", "-rw-r--r-- 1 o g 1 Mar  5  2020 notes.txt",
                  "-rw-r--r-- 1 o g 1 Mar  5  2020 ..", "-rw-r--r-- 1 o g 1 Mar  5  2020 b.log"}) +
         retrieve("logs/a.log", "a") + retrieve("logs/b.log", "b"),
     0, {"[2] host files found.", "Local directory "},
     [](CommandRecord& r, const ScratchDir& d) {
       // The wildcard LIST is refused with 550, so the plain directory is listed and the pattern
       // is applied on this side. That leaves a.log and b.log; notes.txt does not match, and ".."
       // is dropped without a message, so the result stays 0.
       r.host_file.set("logs/*.log");
       // Two missing levels: both must be made before the first file can be stored.
       r.local_dir.set(d.file("new/dir"));
     },
     [](const ScratchDir& d, Peer&) {
       EXPECT_EQ(d.read("new/dir/a.log") + d.read("new/dir/b.log"), "ab");
       EXPECT_FALSE(d.exists("new/dir/notes.txt"));
       EXPECT_FALSE(d.exists("new/dir/index.htm"));
     }},
};

// One body serves all the tables. What differs between cases lies in their rows, so a new case
// normally needs a row and no new test.
TEST_P(FtpCaseTest, PlaysScript) { play_case(GetParam()); }

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique
// within a suite, which binds the name column of the tables.
auto case_name = [](const ::testing::TestParamInfo<FtpCase>& info) { return std::string(info.param.name); };
// The prefix tells the suites apart, as in SendAll/FtpCaseTest.PlaysScript/CaseUpper. A table runs
// only once it is instantiated here.
INSTANTIATE_TEST_SUITE_P(SendAll, FtpCaseTest, ::testing::ValuesIn(kSendAllCases), case_name);
INSTANTIATE_TEST_SUITE_P(RetrieveAll, FtpCaseTest, ::testing::ValuesIn(kRetrieveAllCases), case_name);
INSTANTIATE_TEST_SUITE_P(Sync, FtpCaseTest, ::testing::ValuesIn(kSyncCases), case_name);
INSTANTIATE_TEST_SUITE_P(SameMinute, FtpCaseTest, ::testing::ValuesIn(kSameMinuteCases), case_name);
INSTANTIATE_TEST_SUITE_P(Recursive, FtpCaseTest, ::testing::ValuesIn(kRecursiveCases), case_name);
INSTANTIATE_TEST_SUITE_P(ClientMatching, FtpCaseTest, ::testing::ValuesIn(kClientMatchingCases), case_name);
INSTANTIATE_TEST_SUITE_P(DirectoryNamed, FtpCaseTest, ::testing::ValuesIn(kDirectoryNamedCases), case_name);

TEST(ListingLocalTime, TimeDifferenceCrossesDayMonthAndYear) {
  CommandRecord r {};
  // The difference is added to the listed time, so 10:00 becomes 11:00. The rows below push it
  // over the end of a day, a month and a year: 23:59 on 28 February becomes 00:59 on 1 March, as
  // 2026 is no leap year.
  r.time_difference.set("1:00");
  struct Case {
    const char* line;
    const char* expected;
  } cases[] = {
      {"-rw-r--r-- 1 o g 1 Mar  5 10:00 a", "20260305 110000"},
      {"-rw-r--r-- 1 o g 1 Jan 31 23:30 a", "20260201 003000"},
      {"-rw-r--r-- 1 o g 1 Feb 28 23:59 a", "20260301 005900"},
      // Later than today (10 March): last year's, and across its year end.
      {"-rw-r--r-- 1 o g 1 Dec 31 23:30 a", "20260101 003000"},
      // A year-form date is not shifted.
      {"-rw-r--r-- 1 o g 1 Dec 31  2019 a", "20191231 000000"},
  };
  for (const auto& c : cases) {
    // A copy, because the function cuts its argument down to the bare file name.
    std::string line = c.line;
    // Today's date is passed in, so the choice of year does not depend on when the test runs. With
    // 10 March 2026, a December line belongs to 2025, and the added hour carries it into 2026.
    EXPECT_EQ(listing_line_local_time(r, line, 2026, 3, 10), c.expected) << c.line;
    EXPECT_EQ(line, "a");
  }
  // The sign covers the minutes too: 01:00 less 2:30 is 22:30 on the day before. Applied to the
  // hours alone, it would give 23:30.
  r.time_difference.set("-2:30");
  std::string line = "-rw-r--r-- 1 o g 1 Mar  1 01:00 my file";
  EXPECT_EQ(listing_line_local_time(r, line, 2026, 3, 10), "20260228 223000");
  // The name is the whole rest of the line, so its space is kept.
  EXPECT_EQ(line, "my file");
  std::string dir = "drwxr-xr-x 1 o g 1 Mar  1 01:00 d";
  // A directory line gives an empty time and is left as it was, so a caller can still read it.
  EXPECT_EQ(listing_line_local_time(r, dir, 2026, 3, 10), "");
  EXPECT_EQ(dir, "drwxr-xr-x 1 o g 1 Mar  1 01:00 d");
}

}  // namespace
}  // namespace brimlet
