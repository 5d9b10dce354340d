// Mirrors that delete, exclude and show: MIRRORDELETE, EXCLUDE and DRYRUN
// of both synchronisations against the scripted server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "ftp/ftp_drivers.h"
#include "ftp_case.h"

namespace brimlet {
namespace {

// Lines starting with C: are what the client must send, lines starting with S: what the server
// answers. Offering MLST makes the cases that include this exchange list with MLSD, whose modify
// fact is exact to the second.
const std::string kFeatures =
    "C: FEAT\nS: 211-Features:\nS:  MDTM\nS:  SIZE\nS:  MLST type*;size*;modify*;\nS:  MFMT\nS: 211 End\n";
// Must stay the same instant as kStamp: stamped() gives this time to local files and file_fact()
// announces the other for host files, and a case that expects "no update" rests on the two being
// equal.
constexpr std::time_t kTime = 1704164645;  // 2024-01-02 03:04:05 UTC
const std::string kStamp = "20240102030405";

// Scripts one whole directory listing: the data port, the MLSD command, the listing over the data
// connection, and the closing reply. An empty path gives a bare "MLSD", while "sub" gives "MLSD
// sub". The doubled backslashes leave the escape \r\n as text in the script, and the real newline
// after it ends the script line.
std::string mlsd(const std::string& path, std::initializer_list<std::string> lines) {
  std::string script = kPort + "C: MLSD" + (path.empty() ? "" : " " + path) + "\nS: 150 Here it comes\nD> connect\n";
  for (const auto& l : lines) script += "D< " + l + "\\r\\n\n";
  return script + "D: close\nS: 226 Done\n";
}

std::string file_fact(const std::string& name, int size = 4) {
  // The default size of 4 is the length of "data", the default content of stamped(), so
  // file_fact("a.txt") and stamped(d, "a.txt") describe the same file by size and time. Changing
  // either default alone would make such files look out of date.
  return "type=file;size=" + std::to_string(size) + ";modify=" + kStamp + "; " + name;
}

// Returns void because ASSERT_EQ needs it; a failed assertion leaves only this helper, and the
// calling setup goes on.
void stamped(const ScratchDir& d, const std::string& name, const std::string& content = "data") {
  // The content goes in first, since writing afterwards would set the modification time to now
  // again.
  d.write(name, content);
  // The first entry is the access time, the second the modification time.
  const timespec times[2] = {{kTime, 0}, {kTime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, d.file(name).c_str(), times, 0), 0);
}

// Nothing in the script may be a transfer, a deletion or a new directory.
void expect_nothing_changed_on_host(Peer& p) {
  // rfind with position 0 compares only the start of a line, so a file name that contains one of
  // the words does not count. Case matters: "dele" is in lower case because that is how the
  // scripts expect the command.
  for (const std::string& line : p.received())
    for (const char* word : {"RETR", "STOR", "APPE", "dele", "MKD", "MFMT"})
      EXPECT_NE(line.rfind(word, 0), 0u) << line;
}

class FtpMirror : public FtpCaseTest {};
TEST_P(FtpMirror, Plays) { play_case(GetParam()); }

// Each case holds its name, the driver to run, the script, the expected status, texts expected in
// the output, a setup that fills the record and the scratch directory, and a check of what is
// left, or nullptr where the script itself is check enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, FtpMirror,
    ::testing::Values(
        // Only the files of the tree that the program would have made go;
        // a name that leads outside the tree never names a file to delete.
        FtpCase{"LocalMirrorDeletesWhatTheHostNoLongerHas", run_ftp_sync_local,
                kLogon + kTypeI + kFeatures +
                    mlsd("", {file_fact("a.txt"), "type=file;size=1;modify=" + kStamp + "; ../victim.txt",
                              "type=dir;modify=" + kStamp + "; dir"}),
                0, {"Deleted local file ", "stale.txt.", "[1] local files deleted.", "No local files required update."},
                [](CommandRecord& r, const ScratchDir& d) {
                  r.host_file.set("**");
                  // The mirror works one level below the scratch directory, so that there is an
                  // outside for "../victim.txt" to point to.
                  r.local_file.set("tree");
                  r.mirror_delete = 1;
                  // An exclusion protects from deletion too: the host does not list keep.log, so
                  // without this pattern it would go the way of stale.txt.
                  r.exclude.set("*.log");
                  std::filesystem::create_directories(d.file("tree/dir"));
                  // Lies exactly where tree/../victim.txt leads.
                  d.write("victim.txt", "outside");
                  // Same size and time as the host's a.txt, hence no RETR in the script and "No
                  // local files required update."
                  stamped(d, "tree/a.txt");
                  d.write("tree/stale.txt", "gone from the host");
                  d.write("tree/.hidden", "never made by a synchronisation");
                  d.write("tree/keep.log", "excluded");
                },
                [](const ScratchDir& d, Peer&) {
                  EXPECT_TRUE(d.exists("victim.txt"));
                  EXPECT_TRUE(d.exists("tree/a.txt"));
                  // The only one of the four files in the tree that may go, which is why the
                  // output counts [1].
                  EXPECT_FALSE(d.exists("tree/stale.txt"));
                  EXPECT_TRUE(d.exists("tree/.hidden"));
                  EXPECT_TRUE(d.exists("tree/keep.log"));
                  EXPECT_TRUE(std::filesystem::is_directory(d.file("tree/dir")));
                }},
        FtpCase{"HostMirrorDeletesWhatTheLocalSideNoLongerHas", run_ftp_sync_host,
                kLogon + kTypeI + kFeatures +
                    mlsd("", {file_fact("a.txt"), file_fact("old.txt"), file_fact(".profile"), file_fact("b.log"),
                              "type=file;size=1;modify=" + kStamp + "; ../x.txt"}) +
                    "C: dele old.txt\nS: 250 Deleted\n",
                0, {"Deleted host file old.txt.", "[1] host files deleted.", "No host files required update."},
                [](CommandRecord& r, const ScratchDir& d) {
                  // Of the host's five names only a.txt exists here. old.txt is the one deletion
                  // scripted; .profile is hidden, b.log is excluded and ../x.txt is a path, so
                  // none of these three may lead to a dele.
                  r.local_file.set("*");
                  r.mirror_delete = 1;
                  r.exclude.set("*.log");
                  // Matches the host's size and time, so neither a STOR nor an MFMT is scripted.
                  stamped(d, "a.txt");
                },
                nullptr},
        // A source that names one file mirrors no directory.
        FtpCase{"OneFileSourceDeletesNothing", run_ftp_sync_local,
                kLogon + kTypeI + kFeatures + kPort +
                    "C: MLSD one.txt\nS: 501 Not a directory\n" + kPort + "C: LIST one.txt\nS: 150 ok\nD> connect\n"
                    "D< -rw-r--r-- 1 o g 4 Jan  2  2024 one.txt\\r\\n\nD: close\nS: 226 ok\n",
                0, {"No local files required update.", "[0] local files deleted."},
                [](CommandRecord& r, const ScratchDir& d) {
                  // No wildcard here, so the one-line listing says nothing about the other files
                  // of the directory. Taking it for the full contents would make other.txt look
                  // stale.
                  r.host_file.set("one.txt");
                  r.mirror_delete = 1;
                  // Four bytes, as in the LIST line, and written just now, so newer than the
                  // host's date in 2024: nothing to retrieve.
                  d.write("one.txt", "data");
                  d.write("other.txt", "mine");
                },
                [](const ScratchDir& d, Peer&) { EXPECT_EQ(d.read("other.txt"), "mine"); }},
        // A LIST line naming a file by a path leads nowhere to delete.
        FtpCase{"HostMirrorNeverDeletesByAListedPath", run_ftp_sync_host,
                kLogon + kTypeI + kPort + "C: LIST\nS: 150 ok\nD> connect\n"
                    "D< -rw-r--r-- 1 o g 4 Jan  2  2020 ../outside.txt\\r\\n\n"
                    "D< -rw-r--r-- 1 o g 4 Jan  2  2020 sub/inner.txt\\r\\n\n"
                    "D< -rw-r--r-- 1 o g 1 Jan  2  2099 kept.txt\\r\\n\nD: close\nS: 226 ok\n",
                0, {"[0] host files deleted."},
                [](CommandRecord& r, const ScratchDir& d) {
                  r.local_file.set("*");
                  r.mirror_delete = 1;
                  // One byte, as on the host, whose copy is dated 2099 and so is newer than this
                  // one; nothing has to be sent. The other two listed names have no local
                  // counterpart and would be deleted if their paths were accepted.
                  d.write("kept.txt", "x");
                },
                [](const ScratchDir&, Peer& p) {
                  // Looks at the commands themselves, as the count of [0] in the output does not
                  // prove that none was sent.
                  for (const std::string& line : p.received()) EXPECT_NE(line.rfind("dele", 0), 0u) << line;
                }},
        // A dry run says all it would do and does none of it, on either side.
        FtpCase{"LocalDryRunChangesNothing", run_ftp_sync_local,
                kLogon + kTypeI + kFeatures +
                    mlsd("", {file_fact("new.txt"), file_fact("a.txt"), "type=dir;modify=" + kStamp + "; sub"}) +
                    mlsd("sub", {file_fact("deep.txt")}),
                0,
                {"Would update [1 of 3] --> ", "new.txt", "Would create local directory ", "sub.",
                 "Would update [3 of 3] --> ", "Would delete local file ", "stale.txt.",
                 "[1] local files would be deleted."},
                [](CommandRecord& r, const ScratchDir& d) {
                  r.host_file.set("**");
                  // Makes the run list sub as well, although the dry run never creates it locally.
                  // The total of 3 is new.txt, a.txt and sub/deep.txt; the directory is not
                  // counted.
                  r.recursive = 1;
                  r.mirror_delete = 1;
                  r.dry_run = 1;
                  // Takes number 2 of 3 but is up to date, so only numbers 1 and 3 are announced.
                  stamped(d, "a.txt");
                  d.write("stale.txt", "stays");
                },
                [](const ScratchDir& d, Peer& p) {
                  // Neither new.txt nor the directory sub may have appeared.
                  expect_only(d, {"a.txt", "stale.txt"});
                  EXPECT_EQ(d.read("stale.txt"), "stays");
                  expect_nothing_changed_on_host(p);
                }},
        FtpCase{"HostDryRunChangesNothing", run_ftp_sync_host,
                kLogon + kTypeI + kFeatures + mlsd("", {file_fact("a.txt"), file_fact("extra.txt")}), 0,
                {"Would update [2 of 3] --> new.txt", "Would create host directory sub.",
                 "Would update [3 of 3] --> sub/deep.txt", "Would delete host file extra.txt.",
                 "[1] host files would be deleted."},
                [](CommandRecord& r, const ScratchDir& d) {
                  r.local_file.set("*");
                  // The local files count as a.txt 1, new.txt 2 and sub/deep.txt 3. As the host
                  // has no sub, the script holds a single listing and no MLSD for it.
                  r.recursive = 1;
                  r.mirror_delete = 1;
                  r.dry_run = 1;
                  stamped(d, "a.txt");
                  d.write("new.txt", "new");
                  std::filesystem::create_directories(d.file("sub"));
                  d.write("sub/deep.txt", "deep");
                },
                [](const ScratchDir& d, Peer& p) {
                  // Only the top level is named here, so sub stands for its content too.
                  expect_only(d, {"a.txt", "new.txt", "sub"});
                  expect_nothing_changed_on_host(p);
                }},
        // EXCLUDE on the path inside the tree, a directory and all below it.
        FtpCase{"ExcludedDirectoryIsNotListed", run_ftp_sync_local,
                kLogon + kTypeI + kFeatures +
                    mlsd("", {file_fact("a.txt"), "type=dir;modify=" + kStamp + "; cache",
                              "type=dir;modify=" + kStamp + "; src"}) +
                    mlsd("src", {file_fact("x.o"), file_fact("x.c")}) + kPort +
                    "C: RETR src/x.c\nS: 150 Opening\nD> connect\nD< code\nD: close\nS: 226 ok\n",
                0, {"Updating [2 of 2] --> "},
                [](CommandRecord& r, const ScratchDir& d) {
                  r.host_file.set("**");
                  r.recursive = 1;
                  // Two patterns, one to a line. The first drops a whole directory, so the script
                  // has no MLSD for cache; the second also reaches src/x.o below the top. What is
                  // left is a.txt and src/x.c, hence "[2 of 2]".
                  r.exclude.set("cache\n*.o");
                  stamped(d, "a.txt");
                },
                [](const ScratchDir& d, Peer&) {
                  EXPECT_EQ(d.read("src/x.c"), "code");
                  EXPECT_FALSE(d.exists("cache"));
                }}),
    test::script_case_name);

}  // namespace
}  // namespace brimlet
