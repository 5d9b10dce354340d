// RESUME, IFNEWER and kept times of the HTTP client against the scripted
// peer: the conditions as sent, the partial file and the file stored.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>

#include "harness/harness.h"
#include "http/http_retrieve.h"
#include "http/http_script.h"
#include "net/limits.h"

namespace brimlet {
namespace {

using test::expect_played;
using test::http_exchange;
using test::http_exchanges;
using test::http_reply;
using test::Peer;

// Sun, 06 Nov 1994 08:49:37 GMT.
constexpr std::time_t kModified = 784111777;
const std::string kModifiedText = "Sun, 06 Nov 1994 08:49:37 GMT";

// A failed stat only records a test failure, since a function that returns a value can't use
// ASSERT. The zeroed struct then gives 0, which no caller's expected time matches.
std::time_t mtime_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtime;
}

// The leading CR LF ties the match to the start of a header line, so "Range" is not found inside
// "If-Range". The match is case-sensitive, and "(none)" keeps an absent header apart from an empty
// one.
std::string header_of(const std::string& request, const std::string& name) {
  const std::size_t at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "(none)";
  // Skips CR LF, the name and ": ": for "Range" that is 5 + 4 = 9 characters.
  const std::size_t from = at + name.size() + 4;
  return request.substr(from, request.find("\r\n", from) - from);
}

// Each test scripts a peer, may prepare files with partial(), downloads with get() and then checks
// the requests and the directory. Messages go to a second scratch directory, so that expect_only()
// sees nothing in the download directory but what the download put there.
class HttpResume : public ::testing::Test {
 protected:
  void SetUp() override {
    set_time_scale(0.02);
    rec.operation = Operation::http_retrieve;
    rec.proxy_port = 80;
    rec.message_file.set(notes.file("msgs.txt"));
    rec.local_dir.set(dir.path());
    rec.local_file.set("out");
  }
  // The scale outlives the fixture object, so it is put back for whichever test runs next.
  void TearDown() override { set_time_scale(1.0); }
  // The URL stays in the member because tests compare it with messages and the partial's record
  // after the download.
  int get(Peer& peer) {
    url = "http://" + peer.address() + "/f";
    rec.host_file.set(url);
    return http_get_url(rec);
  }
  // A partial "0123" of a 10-byte file with this ETag.
  void partial(const std::string& for_url) {
    // Both names derive from the local file "out". Four bytes are held, so a continued download
    // has to start at offset 4; the source line decides whether the partial belongs to the
    // requested URL.
    rec.resume = kChoiceYes;
    dir.write(".out.part", "0123");
    dir.write(".out.part.info", "source " + for_url + "\netag \"v1\"\nlast-modified " + kModifiedText + "\nlength 10\n");
  }
  std::string messages() const { return notes.exists("msgs.txt") ? notes.read("msgs.txt") : ""; }
  // Directory order is unspecified, hence both lists are sorted. Dot files are listed too, so a
  // leftover .out.part fails the comparison.
  void expect_only(std::vector<std::string> names) const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) found.push_back(e.path().filename());
    std::sort(found.begin(), found.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(found, names);
  }

  test::ScratchDir dir, notes;
  CommandRecord rec {};
  std::string url;
};

// The port is known only once the peer listens: the partial's record is
// written for it afterwards.
TEST_F(HttpResume, PartialContentContinuesThePartial) {
  // Bytes 4 to 9 are the six that the partial lacks of its ten.
  Peer peer(http_exchange(http_reply("206 Partial Content", "456789",
                                     "Content-Range: bytes 4-9/10\r\nETag: \"v1\"\r\nLast-Modified: " + kModifiedText +
                                         "\r\n")));
  partial("http://" + peer.address() + "/f");
  EXPECT_EQ(get(peer), 0) << messages();
  expect_played(peer);
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(header_of(peer.requests()[0], "Range"), "bytes=4-");
  // If-Range makes the range conditional on the recorded ETag: a server whose file has changed
  // answers with the whole file instead.
  EXPECT_EQ(header_of(peer.requests()[0], "If-Range"), "\"v1\"");
  EXPECT_EQ(dir.read("out"), "0123456789");
  EXPECT_EQ(mtime_of(dir.file("out")), kModified);
  expect_only({"out"});
}

// The file changed: 200 and the whole of it, the old partial not joined.
TEST_F(HttpResume, FullResponseStartsAfresh) {
  Peer peer(http_exchange(http_reply("200 OK", "ABCDEFGHIJKL", "ETag: \"v2\"\r\n")));
  partial("http://" + peer.address() + "/f");
  EXPECT_EQ(get(peer), 0) << messages();
  expect_played(peer);
  // Appending to the partial by mistake would have given "0123ABCDEFGHIJKL".
  EXPECT_EQ(dir.read("out"), "ABCDEFGHIJKL");
  expect_only({"out"});
}

// The 416 gives a total of 4, exactly what the partial holds, so nothing is left to fetch and the
// partial becomes the file. This holds even though the record said length 10.
TEST_F(HttpResume, UnsatisfiableRangeOfAWholePartialCompletesIt) {
  Peer peer(http_exchange(http_reply("416 Range Not Satisfiable", "", "Content-Range: bytes */4\r\n")));
  partial("http://" + peer.address() + "/f");
  EXPECT_EQ(get(peer), 0) << messages();
  expect_played(peer);
  EXPECT_EQ(dir.read("out"), "0123");
  expect_only({"out"});
}

// A 416 for a partial of another length: fetched afresh.
TEST_F(HttpResume, UnsatisfiableRangeOfAnotherLengthFetchesAfresh) {
  Peer peer(http_exchanges({http_reply("416 Range Not Satisfiable", "", "Content-Range: bytes */3\r\n"),
                            http_reply("200 OK", "abc")}));
  partial("http://" + peer.address() + "/f");
  EXPECT_EQ(get(peer), 0) << messages();
  expect_played(peer);
  ASSERT_EQ(peer.requests().size(), 2u);
  // The second request must carry no range, or the four bytes held would again lie beyond the
  // three-byte file.
  EXPECT_EQ(header_of(peer.requests()[1], "Range"), "(none)");
  EXPECT_EQ(dir.read("out"), "abc");
  expect_only({"out"});
}

// A cut body keeps the partial and the record of what it was cut from.
TEST_F(HttpResume, CutBodyKeepsThePartialAndItsRecord) {
  set_time_scale(0.002);
  rec.resume = kChoiceYes;
  // Announces ten bytes but carries four. As the script repeats on each connection, every retry
  // gets this same 200 from the start, and the partial has to be replaced each time to remain
  // "0123".
  const std::string head = "HTTP/1.0 200 OK\r\nETag: \"v1\"\r\nContent-Length: 10\r\n\r\n0123";
  Peer peer("Q:\n" + test::send_step(head) + "X: close\n", test::PeerOptions{.repeat = true});
  EXPECT_EQ(get(peer), kHttpNotResponding) << messages();
  expect_played(peer);
  EXPECT_EQ(dir.read(".out.part"), "0123");
  // There is no last-modified line, because the response had no such header.
  EXPECT_EQ(dir.read(".out.part.info"), "source " + url + "\netag \"v1\"\nlength 10\n");
  // Each retry continued the partial, never doubled it.
  for (std::size_t i = 1; i < peer.requests().size(); ++i)
    EXPECT_EQ(header_of(peer.requests()[i], "Range"), "bytes=4-");
  expect_only({".out.part", ".out.part.info"});
}

// A partial recorded for another URL is never continued with this one.
TEST_F(HttpResume, PartialOfAnotherUrlIsNotContinued) {
  Peer peer(http_exchange(http_reply("200 OK", "whole")));
  partial("http://elsewhere.test/f");
  EXPECT_EQ(get(peer), 0) << messages();
  expect_played(peer);
  // The recorded ETag and length don't matter once the source line names a different URL.
  EXPECT_EQ(header_of(peer.requests()[0], "Range"), "(none)");
  EXPECT_EQ(dir.read("out"), "whole");
}

TEST_F(HttpResume, NotModifiedKeepsTheFileWithIfNewer) {
  dir.write("out", "mine");
  // Access time first, then modification time; the second is what If-Modified-Since is expected to
  // show.
  const timespec times[2] = {{kModified, 0}, {kModified, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("out").c_str(), times, 0), 0);
  rec.if_newer = 1;
  Peer peer(http_exchange(http_reply("304 Not Modified", "", "", false)));
  EXPECT_EQ(get(peer), 0) << messages();
  expect_played(peer);
  EXPECT_EQ(header_of(peer.requests()[0], "If-Modified-Since"), kModifiedText);
  EXPECT_NE(messages().find("Local file is current (" + url + ")."), std::string::npos) << messages();
  EXPECT_EQ(dir.read("out"), "mine");
}

// The ETag a file was stored with goes back as If-None-Match.
TEST_F(HttpResume, StoredEtagComesBackAsIfNoneMatch) {
  Peer first(http_exchange(http_reply("200 OK", "body", "ETag: \"e7\"\r\n")));
  ASSERT_EQ(get(first), 0) << messages();
  expect_played(first);
  // Set only now, so that the first download is unconditional and stores the file with its tag.
  rec.if_newer = 1;
  Peer second(http_exchange(http_reply("304 Not Modified", "", "", false)));
  EXPECT_EQ(get(second), 0) << messages();
  expect_played(second);
  const std::string tag = header_of(second.requests()[0], "If-None-Match");
  // A file system without user attributes keeps no tag.
  if (tag != "(none)") {
    EXPECT_EQ(tag, "\"e7\"");
  }
  EXPECT_EQ(dir.read("out"), "body");
}

// Without IFNEWER a 304 stays the failure it was.
TEST_F(HttpResume, NotModifiedWithoutIfNewerFails) {
  Peer peer(http_exchange(http_reply("304 Not Modified", "", "", false)));
  // The result is the HTTP status itself.
  EXPECT_EQ(get(peer), 304) << messages();
  expect_played(peer);
  EXPECT_EQ(header_of(peer.requests()[0], "If-Modified-Since"), "(none)");
}

// The server's time is kept on a plain download too, with neither RESUME nor IFNEWER set.
TEST_F(HttpResume, LastModifiedBecomesTheFileTime) {
  Peer peer(http_exchange(http_reply("200 OK", "body", "Last-Modified: " + kModifiedText + "\r\n")));
  EXPECT_EQ(get(peer), 0) << messages();
  expect_played(peer);
  EXPECT_EQ(mtime_of(dir.file("out")), kModified);
}

TEST(HttpDates, AllThreeFormsAndRanges) {
  EXPECT_EQ(http_date_seconds("Sun, 06 Nov 1994 08:49:37 GMT"), kModified);
  // The older form has a two-digit year, and 94 must be read as 1994.
  EXPECT_EQ(http_date_seconds("Sunday, 06-Nov-94 08:49:37 GMT"), kModified);
  // The asctime form pads a one-digit day with a second blank.
  EXPECT_EQ(http_date_seconds("Sun Nov  6 08:49:37 1994"), kModified);
  EXPECT_EQ(http_date_seconds("yesterday"), -1);
  // A valid date followed by more text is refused as a whole, with -1 as for any unreadable date.
  EXPECT_EQ(http_date_seconds("Sun, 06 Nov 1994 08:49:37 GMT trailing"), -1);
  EXPECT_EQ(http_date_text(kModified), kModifiedText);
  ContentRange r;
  EXPECT_TRUE(parse_content_range("bytes 4-9/10", r));
  EXPECT_EQ(r.first, 4);
  EXPECT_EQ(r.total, 10);
  EXPECT_TRUE(parse_content_range("bytes */10", r));
  // A first of -1 marks the "*" form, which gives only the total. The same r is reused, so the 4
  // from the earlier parse must be overwritten.
  EXPECT_EQ(r.first, -1);
  EXPECT_FALSE(parse_content_range("bytes 9-4/10", r));
  // Positions count from 0, so the last byte of a ten-byte file is 9 and an end of 10 is out of
  // range.
  EXPECT_FALSE(parse_content_range("bytes 4-10/10", r));
  EXPECT_FALSE(parse_content_range("items 1-2/3", r));
}

}  // namespace
}  // namespace brimlet
