// What the server's features add: MLSD listings with exact times, times
// kept both ways, and transfers that continue where they were cut.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "ftp/ftp_drivers.h"
#include "ftp_case.h"

namespace brimlet {
namespace {

// A server that offers every feature the client uses.
const std::string kFeatures =
    "C: FEAT\nS: 211-Features:\nS:  MDTM\nS:  SIZE\nS:  MLST type*;size*;modify*;\nS:  MFMT\nS:  REST STREAM\n"
    "S: 211 End\n";
// One that offers only SIZE, MDTM and REST.
const std::string kOldFeatures = "C: FEAT\nS: 211-Features:\nS:  MDTM\nS:  SIZE\nS:  REST STREAM\nS: 211 End\n";

// 2024-01-02 03:04:05 UTC.
constexpr std::time_t kHostTime = 1704164645;
// The same instant as kHostTime, written as year, month, day, hour, minute and second in UTC, the
// form that MDTM, MFMT and the modify fact use. The two must change together, since cases send the
// stamp over the wire and compare file times with the number.
const std::string kHostStamp = "20240102030405";

// The facts must end in a semicolon, as the blank added after them is what parts them from the
// path. The two blanks after "S:" matter: the first belongs to the script, the second is sent and
// marks the line as one inside a multi-line reply.
std::string mlst(const std::string& path, const std::string& facts) {
  return "C: MLST " + path + "\nS: 250-Listing " + path + "\nS:  " + facts + " " + path + "\nS: 250 End\n";
}

// Script for a whole listing: PORT, the command, the lines over a data connection, then the
// closing reply. The close comes before the 226, so the client meets the end of the data first.
std::string data_listing(const std::string& command, std::initializer_list<std::string> lines) {
  std::string script = kPort + "C: " + command + "\nS: 150 Here it comes\nD> connect\n";
  // The line end is written as the escapes \r\n and not as real characters, because a real line
  // feed would end the script step in the middle of the data.
  for (const auto& l : lines) script += "D< " + l + "\\r\\n\n";
  return script + "D: close\nS: 226 Done\n";
}

// Script for one retrieval. An empty rest means that no REST may come; with "4" the client must
// send REST 4 between PORT and RETR, and data then holds just the bytes from offset 4 on, such as
// "456789" of "0123456789".
std::string retr(const std::string& path, const std::string& data, const std::string& rest = "") {
  std::string script = kPort;
  if (!rest.empty()) script += "C: REST " + rest + "\nS: 350 Restarting at " + rest + "\n";
  return script + "C: RETR " + path + "\nS: 150 Opening\nD> connect\nD< " + data + "\nD: close\nS: 226 ok\n";
}

// Sets whole seconds with no nanoseconds, so that a file time can be compared exactly with a
// stamp. A failing ASSERT leaves this helper alone; the calling function runs on.
void set_mtime(const std::string& path, std::time_t t) {
  // The first entry is the access time, the second the modification time.
  const timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Uses EXPECT because ASSERT cannot stand in a function that returns a value. When stat fails, the
// zeroed structure makes the result 0, which no case here expects.
std::time_t mtime_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtime;
}

// Text of the note kept beside a partial file: source address, full size and time of the host
// file. It takes the port from r, so r.port must already be the port of this run's server when
// this is called, or the source line would name another one.
std::string record_for(const CommandRecord& r, const std::string& path, long long size, const std::string& stamp) {
  return "source ftp://127.0.0.1:" + std::to_string(r.port) + "/" + path + "\nsize " + std::to_string(size) +
         "\nmodify " + stamp + "\n";
}

// A partial copy of f.bin cut at its fourth byte, from the host file of
// kHostTime and 10 bytes.
void partial_f_bin(CommandRecord& r, const ScratchDir& d) {
  // The record asks for the same file that the partial below belongs to. Whether that partial is
  // used then depends on what the host says of its f.bin in each case.
  r.host_file.set("f.bin");
  r.local_file.set("f.bin");
  r.resume = kChoiceYes;
  // Four bytes, 0 to 3, so a continued retrieval has to ask for REST 4 and needs six more bytes of
  // the ten.
  d.write(".f.bin.part", "0123");
  // States size 10 and kHostStamp. A host reply with the same two values lets the transfer
  // continue; one with modify=20240105000000 does not, though the size is still 10.
  d.write(".f.bin.part.info", record_for(r, "f.bin", 10, kHostStamp));
}

// f.bin of 10 bytes and kHostTime, to be stored with RESUME(yes).
void resumed_store(CommandRecord& r, const ScratchDir& d) {
  // Ten different bytes, so the data the server received shows where the store began: "456789"
  // after a cut at 4, all ten digits when it started afresh.
  d.write("f.bin", "0123456789");
  // Must follow the write, which sets the time to now. kHostTime lies between the two host times
  // the cases use: 20240105000000 is later, so the four host bytes count as a cut store, and
  // 20240101000000 is earlier, so they are replaced.
  set_mtime(d.file("f.bin"), kHostTime);
  r.host_file.set("f.bin");
  r.local_file.set("f.bin");
  r.resume = kChoiceYes;
}

// The stored f.bin given the local time.
const std::string kMfmt = "C: MFMT " + kHostStamp + " f.bin\nS: 213 Modify=" + kHostStamp + "; f.bin\n";

// Gives the suite its own name, under which the cases below are instantiated.
class FtpResume : public FtpCaseTest {};
TEST_P(FtpResume, Plays) { play_case(GetParam()); }

// Each case holds a name, the command to run, the script, the expected result, expected message
// texts, a function that prepares record and files, and one that checks what is left. The last is
// nullptr where the script itself already proves the point.
INSTANTIATE_TEST_SUITE_P(
    Cases, FtpResume,
    ::testing::Values(
        FtpCase{"RetrievalContinuesAtTheCut", run_ftp_retrieve,
                kLogon + kTypeI + kFeatures + mlst("f.bin", "type=file;size=10;modify=" + kHostStamp + ";") +
                    retr("f.bin", "456789", "4"),
                0, {"Resuming at byte 4 of 10."}, partial_f_bin,
                [](const ScratchDir& d, Peer&) {
                  // The script sends just "456789", so the first four digits can only come from
                  // the partial file.
                  EXPECT_EQ(d.read("f.bin"), "0123456789");
                  EXPECT_EQ(mtime_of(d.file("f.bin")), kHostTime);
                  // With f.bin alone in the directory, both the partial and its record must be
                  // gone after success.
                  expect_only(d, {"f.bin"});
                }},
        // SIZE and MDTM where MLST is not offered.
        FtpCase{"RetrievalContinuesBySizeAndMdtm", run_ftp_retrieve,
                kLogon + kTypeI + kOldFeatures + "C: SIZE f.bin\nS: 213 10\nC: MDTM f.bin\nS: 213 " + kHostStamp +
                    "\n" + retr("f.bin", "456789", "4"),
                0, {"Resuming at byte 4 of 10."}, partial_f_bin,
                [](const ScratchDir& d, Peer&) {
                  // Same outcome as with MLST: the size 10 from SIZE and the stamp from MDTM
                  // together match the record, so two plain commands are enough to continue.
                  EXPECT_EQ(d.read("f.bin"), "0123456789");
                  EXPECT_EQ(mtime_of(d.file("f.bin")), kHostTime);
                  expect_only(d, {"f.bin"});
                }},
        // The host file changed since the cut: fetched whole, the old
        // partial never joined to it.
        FtpCase{"ChangedHostFileIsFetchedAfresh", run_ftp_retrieve,
                kLogon + kTypeI + kFeatures + mlst("f.bin", "type=file;size=10;modify=20240105000000;") +
                    retr("f.bin", "ABCDEFGHIJ"),
                0, {}, partial_f_bin,
                [](const ScratchDir& d, Peer&) {
                  // Letters where the partial has digits: had the old bytes been kept, the file
                  // would begin with "0123".
                  EXPECT_EQ(d.read("f.bin"), "ABCDEFGHIJ");
                  expect_only(d, {"f.bin"});
                }},
        FtpCase{"RestRefusedStartsAtTheBeginning", run_ftp_retrieve,
                kLogon + kTypeI + kFeatures + mlst("f.bin", "type=file;size=10;modify=" + kHostStamp + ";") + kPort +
                    "C: REST 4\nS: 502 REST not implemented\nC: RETR f.bin\nS: 150 Opening\nD> connect\n"
                    "D< 0123456789\nD: close\nS: 226 ok\n",
                0, {}, partial_f_bin,
                [](const ScratchDir& d, Peer&) {
                  // After the refusal the host sends all ten bytes from the start. The four kept
                  // ones must be dropped first, or the file would read "01230123456789".
                  EXPECT_EQ(d.read("f.bin"), "0123456789");
                  expect_only(d, {"f.bin"});
                }},
        // A cut transfer keeps its partial and the record of what it was
        // cut from, for the next run.
        FtpCase{"CutRetrievalKeepsThePartial", run_ftp_retrieve,
                kLogon + kTypeI + kFeatures + mlst("f.bin", "type=file;size=10;modify=" + kHostStamp + ";") + kPort +
                    "C: RETR f.bin\nS: 150 Opening\nD> connect\nD< 01234\nD: close\nS: 426 Transfer aborted\n",
                80, {"The partial file is kept for RESUME(yes): "},
                [](CommandRecord& r, const ScratchDir& d) {
                  r.host_file.set("f.bin");
                  r.local_file.set("f.bin");
                  r.resume = kChoiceYes;
                  // An earlier copy under the final name, there to show that a failed retrieval
                  // leaves it alone.
                  d.write("f.bin", "old");
                },
                [](const ScratchDir& d, Peer&) {
                  // The new bytes went to the partial file, so the earlier copy is whole after the
                  // 426 reply.
                  EXPECT_EQ(d.read("f.bin"), "old");
                  // Five bytes came before the cut, and all five are kept, so a later run could go
                  // on at byte 5.
                  EXPECT_EQ(d.read(".f.bin.part"), "01234");
                  // Looks for the size and modify lines next to each other. The source line is
                  // left out of the comparison, as it holds the port of this run.
                  EXPECT_NE(d.read(".f.bin.part.info").find("size 10\nmodify " + kHostStamp + "\n"),
                            std::string::npos);
                  expect_only(d, {"f.bin", ".f.bin.part", ".f.bin.part.info"});
                }},
        // Without RESUME nothing partial is kept.
        FtpCase{"WithoutResumeNothingIsKept", run_ftp_retrieve,
                kLogon + kTypeI + kPort +
                    "C: RETR f.bin\nS: 150 Opening\nD> connect\nD< 01234\nD: close\nS: 426 Transfer aborted\n",
                80, {},
                [](CommandRecord& r, const ScratchDir&) {
                  // r.resume is left as it came, which is the point of this case: the directory
                  // must be empty after the cut.
                  r.host_file.set("f.bin");
                  r.local_file.set("f.bin");
                },
                [](const ScratchDir& d, Peer& p) {
                  expect_only(d, {});
                  // Nothing asked FEAT: no feature needed it.
                  for (const auto& line : p.received()) EXPECT_NE(line, "FEAT");
                }},
        // The store continues after the bytes the host has.
        FtpCase{"StoreContinuesAfterTheHostBytes", run_ftp_send,
                kLogon + kTypeI + kFeatures + mlst("f.bin", "type=file;size=4;modify=20240105000000;") + kPort +
                    "C: REST 4\nS: 350 Restarting at 4\nC: STOR f.bin\nS: 150 Ok\nD> connect\nD: recv\nS: 226 ok\n" +
                    kMfmt,
                0, {"Resuming at byte 4 of 10."},
                resumed_store,
                [](const ScratchDir&, Peer& p) { EXPECT_EQ(p.data(), "456789"); }},
        FtpCase{"StoreAppendsWhenRestIsRefused", run_ftp_send,
                kLogon + kTypeI + kFeatures + mlst("f.bin", "type=file;size=4;modify=20240105000000;") + kPort +
                    "C: REST 4\nS: 502 no\nC: APPE f.bin\nS: 150 Ok\nD> connect\nD: recv\nS: 226 ok\n" +
                    kMfmt,
                0, {},
                resumed_store,
                [](const ScratchDir&, Peer& p) { EXPECT_EQ(p.data(), "456789"); }},
        // A host file older than the local one was not cut from it.
        FtpCase{"StoreAfreshWhenTheLocalFileIsNewer", run_ftp_send,
                kLogon + kTypeI + kFeatures + mlst("f.bin", "type=file;size=4;modify=20240101000000;") + kPort +
                    "C: STOR f.bin\nS: 150 Ok\nD> connect\nD: recv\nS: 226 ok\n" +
                    kMfmt,
                0, {},
                resumed_store,
                [](const ScratchDir&, Peer& p) { EXPECT_EQ(p.data(), "0123456789"); }},
        // Times to the second both ways: MDTM after a retrieval, MFMT after
        // a store.
        FtpCase{"RetrievedFileGetsTheMdtmTime", run_ftp_retrieve,
                kLogon + kTypeI + retr("f.bin", "data") + kOldFeatures + "C: MDTM f.bin\nS: 213 " + kHostStamp + "\n",
                0, {},
                [](CommandRecord& r, const ScratchDir&) {
                  // Neither resume nor keep_time is set. The script therefore has FEAT and MDTM
                  // after the retrieval, when the time is needed, and not before it.
                  r.host_file.set("f.bin");
                  r.local_file.set("f.bin");
                },
                [](const ScratchDir& d, Peer&) { EXPECT_EQ(mtime_of(d.file("f.bin")), kHostTime); }},
        FtpCase{"KeepTimeNoAsksNothing", run_ftp_retrieve, kLogon + kTypeI + retr("f.bin", "data"), 0, {},
                [](CommandRecord& r, const ScratchDir&) {
                  r.host_file.set("f.bin");
                  r.local_file.set("f.bin");
                  // The script ends with the retrieval, so a FEAT or MDTM sent to learn the time
                  // would be out of place.
                  r.keep_time = kChoiceNo;
                },
                [](const ScratchDir& d, Peer& p) {
                  // The file keeps the moment it was written here, which is far later than
                  // kHostTime in January 2024.
                  EXPECT_GT(mtime_of(d.file("f.bin")), kHostTime);
                  for (const auto& line : p.received()) EXPECT_NE(line, "FEAT");
                }},
        FtpCase{"StoredFileGetsTheLocalTime", run_ftp_send,
                kLogon + kTypeI + kPort + "C: STOR f.bin\nS: 150 Ok\nD> connect\nD: recv\nS: 226 ok\n" + kFeatures +
                    "C: MFMT " + kHostStamp + " f.bin\nS: 213 Modify=" + kHostStamp + "; f.bin\n",
                0, {},
                [](CommandRecord& r, const ScratchDir& d) {
                  d.write("f.bin", "0123456789");
                  // Set after the write, which would otherwise leave the current time. The MFMT
                  // line in the script must then carry exactly this second, and that line is the
                  // check of this case.
                  set_mtime(d.file("f.bin"), kHostTime);
                  r.host_file.set("f.bin");
                  r.local_file.set("f.bin");
                },
                nullptr},
        // Exact times: a host file changed 30 seconds after the local copy,
        // same size, same minute, is still seen as newer.
        FtpCase{"MlsdSeesAChangeWithinTheMinute", run_ftp_sync_local,
                kLogon + kTypeI + kFeatures +
                    data_listing("MLSD", {"type=cdir;modify=20240101000000; .",
                                          "type=file;size=4;modify=20240102030435; a.txt",
                                          "type=file;size=4;modify=" + kHostStamp + "; b.txt"}) +
                    retr("a.txt", "AAAA"),
                0, {"Updating [1 of 2] --> "},
                [](CommandRecord& r, const ScratchDir& d) {
                  r.host_file.set("**");
                  d.write("a.txt", "aaaa");
                  d.write("b.txt", "bbbb");
                  // Both local copies stand at 03:04:05. The listing gives a.txt 03:04:35 and
                  // b.txt 03:04:05, all with size 4, so the seconds alone decide that a.txt is
                  // fetched and b.txt is not.
                  set_mtime(d.file("a.txt"), kHostTime);
                  set_mtime(d.file("b.txt"), kHostTime);
                },
                [](const ScratchDir& d, Peer&) {
                  EXPECT_EQ(d.read("a.txt"), "AAAA");
                  // 03:04:35 less 03:04:05 is 30 seconds. The script has no MDTM, so this time can
                  // only come from the modify fact of the listing.
                  EXPECT_EQ(mtime_of(d.file("a.txt")), kHostTime + 30);
                  EXPECT_EQ(d.read("b.txt"), "bbbb");
                }},
        // A synchronisation against an MLSD server: the second run, right
        // after the first, moves nothing.
        FtpCase{"SecondMlsdSynchronisationMovesNothing",
                [](CommandRecord& r) {
                  // Copied before the first run, which takes r by reference and may change it; the
                  // second run must start from the same request.
                  CommandRecord again = r;
                  const int first = run_ftp_sync_local(r);
                  // A failure of the first run is returned at once, so it cannot be hidden by the
                  // result of the second.
                  return first != 0 ? first : run_ftp_sync_local(again);
                },
                kLogon + kTypeI + kFeatures +
                    data_listing("MLSD", {"type=file;size=4;modify=" + kHostStamp + "; a.txt",
                                          "type=dir;modify=" + kHostStamp + "; sub"}) +
                    retr("a.txt", "AAAA") + "C: QUIT\nS: 221 Goodbye.\nA: accept\n" + kLogon + kTypeI + kFeatures +
                    data_listing("MLSD", {"type=file;size=4;modify=" + kHostStamp + "; a.txt",
                                          "type=dir;modify=" + kHostStamp + "; sub"}),
                0, {"No local files required update."},
                [](CommandRecord& r, const ScratchDir&) { r.host_file.set("**"); },
                [](const ScratchDir& d, Peer&) {
                  EXPECT_EQ(d.read("a.txt"), "AAAA");
                  // The first run stamped a.txt with the host's second. That equality is what lets
                  // the second run, whose script holds a listing but no RETR, find nothing newer.
                  EXPECT_EQ(mtime_of(d.file("a.txt")), kHostTime);
                }},
        // SYNCHRONIZEHOST with exact times: the copy stored and stamped
        // before is current.
        FtpCase{"MlsdHostCopyOfTheSameSecondIsCurrent", run_ftp_sync_host,
                kLogon + kTypeI + kFeatures +
                    data_listing("MLSD", {"type=file;size=4;modify=" + kHostStamp + "; a.txt",
                                          "type=file;size=4;modify=" + kHostStamp + "; b.txt"}) +
                    kPort + "C: STOR b.txt\nS: 150 Ok\nD> connect\nD: recv\nS: 226 ok\nC: MFMT 20240102030406 b.txt\n"
                    "S: 213 Modify=20240102030406; b.txt\n",
                0, {"Updating [2 of 2] --> b.txt"},
                [](CommandRecord& r, const ScratchDir& d) {
                  // The pattern takes in both files, yet the script expects a single STOR, for
                  // b.txt.
                  r.local_file.set("*");
                  d.write("a.txt", "aaaa");
                  d.write("b.txt", "bbbb");
                  set_mtime(d.file("a.txt"), kHostTime);
                  // One second later than the host copy, which is enough to send b.txt; a.txt has
                  // the same second and stays. The MFMT line then carries 03:04:06, the local
                  // time, and the count reads 2 of 2 because a.txt is counted too.
                  set_mtime(d.file("b.txt"), kHostTime + 1);
                },
                nullptr}),
    test::script_case_name);

}  // namespace
}  // namespace brimlet
