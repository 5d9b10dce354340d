// The fault matrix: every client against every fault, through the real
// program and a scripted peer, with the waits scaled down. Each cell checks
// the exit status and the message, that the run ends within its bound, that
// an existing local file is untouched by a failure (and no partial file is
// left beside it), that a device target stays a device, and that no
// message is deleted from the mailbox unless it was stored.
//
// The table kCells below is the matrix; kNotApplicable names the pairs
// that have no meaning (and why). EveryPairIsCovered fails on any pair that
// is in neither, so a missing cell shows.
//
// POP3 knows no 4xx/5xx: its "4xx" is a transient "-ERR [IN-USE]" and its
// "5xx" a plain "-ERR". EMAIL RETRIEVE ends with the number of messages
// retrieved, and a failure with the negated code (exit status 256 - code).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/peer.h"

namespace brimlet::test {
namespace {

namespace fs = std::filesystem;

enum Client { kFtpStore, kFtpRetrieve, kFtpList, kHttpGet, kPop3Retrieve, kSmtpSend, kClientCount };
enum Fault {
  kRefused,      // nobody listens
  kSilent,       // the peer says nothing (after connect, or at the step)
  kStallData,    // the data stops in the middle
  kCloseData,    // the connection closes in the middle of the data
  kReply4xx,     // a transient refusal at the step
  kReply5xx,     // a permanent refusal at the step
  kLongLine,     // the step's reply is 5000 bytes long
  kNoLfClose,    // a reply without its line feed, then the close
  kGarbage,      // bytes that are no reply at all
  kDiskFull,     // the local target is /dev/full
  kFullFs,       // the local target is a file on a file system that fills up
  kNotWritable,  // the local target cannot be created
  kFaultCount
};

const char* const kClientNames[] = {"FtpStore", "FtpRetrieve", "FtpList", "HttpGet", "Pop3Retrieve", "SmtpSend"};
const char* const kFaultNames[] = {"Refused", "Silent",   "StallData", "CloseData", "Reply4xx", "Reply5xx",
                                   "LongLine", "NoLfClose", "Garbage", "DiskFull",  "FullFs", "NotWritable"};

struct Cell {
  Client client;
  Fault fault;
  const char* step;  // the exchange the fault hits ("" for local faults and refusal)
  int exit;          // exit status
  const char* message;
};

// clang-format off
const Cell kCells[] = {
  // client        fault         step        exit  message
  {kFtpRetrieve, kRefused,     "",          50, "Could not connect to host [127.0.0.1]"},
  {kFtpRetrieve, kSilent,      "greeting",  72, "Host did not respond after connecting to FTP server."},
  {kFtpRetrieve, kSilent,      "PASS",      71, "Error issuing the \"PASS\" command to FTP server."},
  {kFtpRetrieve, kSilent,      "RETR",      80, "Error issuing FTP RETR command."},
  {kFtpRetrieve, kSilent,      "complete",  80, "Error retrieving FTP file"},
  {kFtpRetrieve, kStallData,   "data",      72, "Host is not responding."},
  {kFtpRetrieve, kCloseData,   "data",      80, "Error retrieving FTP file: 426"},
  {kFtpRetrieve, kReply4xx,    "greeting",  50, "Unexpected FTP error while connecting to server: 421"},
  {kFtpRetrieve, kReply5xx,    "greeting",  50, "Unexpected FTP error while connecting to server: 554"},
  {kFtpRetrieve, kReply4xx,    "USER",      70, "Unexpected FTP error while issuing \"USER\" command: 421"},
  {kFtpRetrieve, kReply5xx,    "USER",      70, "Unexpected FTP error while issuing \"USER\" command: 530"},
  {kFtpRetrieve, kReply4xx,    "PASS",      71, "Unexpected FTP error while issuing \"PASS\" command: 421"},
  {kFtpRetrieve, kReply5xx,    "PASS",      71, "Unexpected FTP error while issuing \"PASS\" command: 530"},
  {kFtpRetrieve, kReply4xx,    "TYPE",      73, "Host error issuing \"TYPE\" command: 421"},
  {kFtpRetrieve, kReply5xx,    "TYPE",      73, "Host error issuing \"TYPE\" command: 504"},
  {kFtpRetrieve, kReply4xx,    "PORT",      74, "Error issuing FTP PORT command."},
  {kFtpRetrieve, kReply5xx,    "PORT",      74, "Error issuing FTP PORT command."},
  {kFtpRetrieve, kReply4xx,    "RETR",      80, "Error retrieving FTP file: 450"},
  {kFtpRetrieve, kReply5xx,    "RETR",      80, "Error retrieving FTP file: 550"},
  {kFtpRetrieve, kReply4xx,    "complete",  80, "Error retrieving FTP file: 451"},
  {kFtpRetrieve, kReply5xx,    "complete",  80, "Error retrieving FTP file: 551"},
  {kFtpRetrieve, kLongLine,    "greeting",   0, ""},
  {kFtpRetrieve, kLongLine,    "RETR",       0, ""},
  {kFtpRetrieve, kNoLfClose,   "greeting",  72, "Host did not respond after connecting to FTP server."},
  {kFtpRetrieve, kNoLfClose,   "PASS",      71, "Error issuing the \"PASS\" command to FTP server."},
  {kFtpRetrieve, kGarbage,     "greeting",  50, "Unexpected FTP error while connecting to server:"},
  {kFtpRetrieve, kGarbage,     "USER",      70, "Unexpected FTP error while issuing \"USER\" command:"},
  {kFtpRetrieve, kDiskFull,    "",          77, "Error writing local file (/dev/full)."},
  {kFtpRetrieve, kFullFs,      "",          77, "Error writing local file (small/out.bin)"},
  {kFtpRetrieve, kNotWritable, "",          77, "Error opening local file (missing/out.bin)."},

  {kFtpList,     kRefused,     "",          50, "Could not connect to host [127.0.0.1]"},
  {kFtpList,     kSilent,      "greeting",  72, "Host did not respond after connecting to FTP server."},
  {kFtpList,     kSilent,      "LIST",      80, "Error issuing FTP RETR command."},
  {kFtpList,     kStallData,   "data",      72, "Host is not responding."},
  {kFtpList,     kCloseData,   "data",      80, "Error retrieving FTP file: 426"},
  {kFtpList,     kReply4xx,    "greeting",  50, "Unexpected FTP error while connecting to server: 421"},
  {kFtpList,     kReply5xx,    "greeting",  50, "Unexpected FTP error while connecting to server: 554"},
  {kFtpList,     kReply4xx,    "USER",      70, "Unexpected FTP error while issuing \"USER\" command: 421"},
  {kFtpList,     kReply5xx,    "USER",      70, "Unexpected FTP error while issuing \"USER\" command: 530"},
  {kFtpList,     kReply4xx,    "PASS",      71, "Unexpected FTP error while issuing \"PASS\" command: 421"},
  {kFtpList,     kReply5xx,    "PASS",      71, "Unexpected FTP error while issuing \"PASS\" command: 530"},
  {kFtpList,     kReply4xx,    "TYPE",      73, "Host error issuing \"TYPE\" command: 421"},
  {kFtpList,     kReply5xx,    "TYPE",      73, "Host error issuing \"TYPE\" command: 504"},
  {kFtpList,     kReply4xx,    "PORT",      74, "Error issuing FTP PORT command."},
  {kFtpList,     kReply5xx,    "PORT",      74, "Error issuing FTP PORT command."},
  {kFtpList,     kReply4xx,    "LIST",      80, "Error retrieving FTP file: 450"},
  {kFtpList,     kReply5xx,    "LIST",      80, "Error retrieving FTP file: 550"},
  {kFtpList,     kReply4xx,    "complete",  80, "Error retrieving FTP file: 451"},
  {kFtpList,     kReply5xx,    "complete",  80, "Error retrieving FTP file: 551"},
  {kFtpList,     kLongLine,    "LIST",       0, ""},
  {kFtpList,     kNoLfClose,   "USER",      70, "Error issuing the \"USER\" command to FTP server."},
  {kFtpList,     kGarbage,     "LIST",      80, "Error retrieving FTP file:"},
  {kFtpList,     kDiskFull,    "",          77, "Error writing local file (/dev/full)."},
  {kFtpList,     kFullFs,      "",          77, "Error writing local file (small/out.bin)"},
  {kFtpList,     kNotWritable, "",          77, "Error opening local file (missing/out.bin)."},

  {kFtpStore,    kRefused,     "",          50, "Could not connect to host [127.0.0.1]"},
  {kFtpStore,    kSilent,      "greeting",  72, "Host did not respond after connecting to FTP server."},
  {kFtpStore,    kSilent,      "STOR",      75, "Error issuing FTP STOR command."},
  {kFtpStore,    kSilent,      "complete",  75, "Error storing FTP file"},
  {kFtpStore,    kStallData,   "data",      72, "Host is not responding."},
  {kFtpStore,    kCloseData,   "data",      75, "Error storing FTP file"},
  {kFtpStore,    kReply4xx,    "greeting",  50, "Unexpected FTP error while connecting to server: 421"},
  {kFtpStore,    kReply5xx,    "greeting",  50, "Unexpected FTP error while connecting to server: 554"},
  {kFtpStore,    kReply4xx,    "USER",      70, "Unexpected FTP error while issuing \"USER\" command: 421"},
  {kFtpStore,    kReply5xx,    "USER",      70, "Unexpected FTP error while issuing \"USER\" command: 530"},
  {kFtpStore,    kReply4xx,    "PASS",      71, "Unexpected FTP error while issuing \"PASS\" command: 421"},
  {kFtpStore,    kReply5xx,    "PASS",      71, "Unexpected FTP error while issuing \"PASS\" command: 530"},
  {kFtpStore,    kReply4xx,    "TYPE",      73, "Host error issuing \"TYPE\" command: 421"},
  {kFtpStore,    kReply5xx,    "TYPE",      73, "Host error issuing \"TYPE\" command: 504"},
  {kFtpStore,    kReply4xx,    "PORT",      74, "Error issuing FTP PORT command."},
  {kFtpStore,    kReply5xx,    "PORT",      74, "Error issuing FTP PORT command."},
  {kFtpStore,    kReply4xx,    "STOR",      75, "Error storing FTP file: 450"},
  {kFtpStore,    kReply5xx,    "STOR",      75, "Error storing FTP file: 553"},
  {kFtpStore,    kReply4xx,    "complete",  75, "Error storing FTP file: 451"},
  {kFtpStore,    kReply5xx,    "complete",  75, "Error storing FTP file: 552"},
  {kFtpStore,    kLongLine,    "PASS",       0, ""},
  {kFtpStore,    kNoLfClose,   "STOR",      75, "Error issuing FTP STOR command."},
  {kFtpStore,    kGarbage,     "STOR",      75, "Error storing FTP file:"},
  {kFtpStore,    kNotWritable, "",          78, "Local file was not found (missing/in.bin)."},

  {kHttpGet,     kRefused,     "",          50, "A connection to the HTTP server could not be established."},
  {kHttpGet,     kSilent,      "response", 110, "Host is not responding."},
  {kHttpGet,     kStallData,   "data",     110, "Host is not responding."},
  {kHttpGet,     kCloseData,   "data",     110, "Host closed the connection before the whole response arrived."},
  {kHttpGet,     kReply4xx,    "response", 148, "HTTP error(404) returned while retrieving URL."},
  {kHttpGet,     kReply5xx,    "response", 247, "HTTP error(503) returned while retrieving URL."},
  {kHttpGet,     kLongLine,    "response",   0, ""},
  {kHttpGet,     kNoLfClose,   "response", 110, "Host closed the connection before the whole response arrived."},
  {kHttpGet,     kGarbage,     "response", 110, "Malformed response from the server ("},
  {kHttpGet,     kDiskFull,    "",         111, "Error writing local file (/dev/full)"},
  {kHttpGet,     kFullFs,      "",         111, "Error writing local file (small/out.bin)"},
  {kHttpGet,     kNotWritable, "",         111, "Error opening local file (missing/out.bin)"},

  {kPop3Retrieve, kRefused,    "",         206, "Could not connect to host [127.0.0.1]"},
  {kPop3Retrieve, kSilent,     "greeting",  74, "Host did not respond after connecting to POP3 server."},
  {kPop3Retrieve, kSilent,     "RETR",      74, "Host did not respond after issuing the \"RETR\" command to POP3 server."},
  {kPop3Retrieve, kStallData,  "data",      74, "Host is not responding."},
  {kPop3Retrieve, kCloseData,  "data",      74, "Host is not responding"},
  {kPop3Retrieve, kReply4xx,   "greeting", 206, "Unexpected POP3 error while connecting to server: -ERR"},
  {kPop3Retrieve, kReply5xx,   "greeting", 206, "Unexpected POP3 error while connecting to server: -ERR"},
  {kPop3Retrieve, kReply4xx,   "USER",      76, "Unexpected POP3 error while issuing \"USER\" command: -ERR"},
  {kPop3Retrieve, kReply5xx,   "USER",      76, "Unexpected POP3 error while issuing \"USER\" command: -ERR"},
  {kPop3Retrieve, kReply4xx,   "PASS",      75, "Unexpected POP3 error while issuing \"PASS\" command: -ERR"},
  {kPop3Retrieve, kReply5xx,   "PASS",      75, "Unexpected POP3 error while issuing \"PASS\" command: -ERR"},
  {kPop3Retrieve, kReply4xx,   "STAT",      66, "Unexpected POP3 error while issuing \"STAT\" command: -ERR"},
  {kPop3Retrieve, kReply5xx,   "STAT",      66, "Unexpected POP3 error while issuing \"STAT\" command: -ERR"},
  {kPop3Retrieve, kReply4xx,   "RETR",      64, "Error retrieving POP3 message: -ERR"},
  {kPop3Retrieve, kReply5xx,   "RETR",      64, "Error retrieving POP3 message: -ERR"},
  {kPop3Retrieve, kReply4xx,   "DELE",      63, "Unexpected POP3 error while issuing \"DELE\" command: -ERR"},
  {kPop3Retrieve, kReply5xx,   "DELE",      63, "Unexpected POP3 error while issuing \"DELE\" command: -ERR"},
  // With a message marked for deletion, QUIT's reply must confirm it.
  {kPop3Retrieve, kReply4xx,   "QUIT",      63, "The server did not confirm the deletions (-ERR [IN-USE] busy)."},
  {kPop3Retrieve, kReply5xx,   "QUIT",      63, "The server did not confirm the deletions (-ERR odd)."},
  {kPop3Retrieve, kLongLine,   "RETR",       1, ""},
  {kPop3Retrieve, kNoLfClose,  "greeting",  74, "Host did not respond after connecting to POP3 server."},
  {kPop3Retrieve, kGarbage,    "greeting", 206, "Unexpected POP3 error while connecting to server:"},
  {kPop3Retrieve, kDiskFull,   "",          55, "Error writing message text to local file."},
  {kPop3Retrieve, kFullFs,     "",          55, "Error writing message text to local file."},
  {kPop3Retrieve, kNotWritable, "",         55, "Error writing message text to local file."},

  {kSmtpSend,    kRefused,     "",          50, "Could not connect to host [127.0.0.1]"},
  {kSmtpSend,    kSilent,      "greeting",  50, "Host did not respond after connecting to SMTP server."},
  {kSmtpSend,    kSilent,      "DATA",     152, "SMTP error: no reply from host to \"DATA\"."},
  {kSmtpSend,    kStallData,   "data",     153, "SMTP error: no reply from host to \".\"."},
  {kSmtpSend,    kCloseData,   "data",     153, "SMTP error: no reply from host to \".\"."},
  {kSmtpSend,    kReply4xx,    "greeting",  50, "Unexpected SMTP error while connecting to server: 421"},
  {kSmtpSend,    kReply5xx,    "greeting",  50, "Unexpected SMTP error while connecting to server: 554"},
  {kSmtpSend,    kReply4xx,    "HELO",     155, "SMTP error: 451"},
  {kSmtpSend,    kReply5xx,    "HELO",     155, "SMTP error: 501"},
  {kSmtpSend,    kReply4xx,    "MAIL",     150, "SMTP error: 451"},
  {kSmtpSend,    kReply5xx,    "MAIL",     150, "SMTP error: 550"},
  {kSmtpSend,    kReply4xx,    "RCPT",     151, "SMTP error: 451"},
  {kSmtpSend,    kReply5xx,    "RCPT",     151, "SMTP error: 550"},
  {kSmtpSend,    kReply4xx,    "DATA",     152, "SMTP error: 451"},
  {kSmtpSend,    kReply5xx,    "DATA",     152, "SMTP error: 554"},
  {kSmtpSend,    kReply4xx,    "text",     153, "SMTP error: 451"},
  {kSmtpSend,    kReply5xx,    "text",     153, "SMTP error: 554"},
  {kSmtpSend,    kReply4xx,    "QUIT",       0, ""},
  {kSmtpSend,    kReply5xx,    "QUIT",       0, ""},
  {kSmtpSend,    kLongLine,    "MAIL",       0, ""},
  {kSmtpSend,    kNoLfClose,   "MAIL",     150, "SMTP error: no reply from host to \"MAIL FROM\"."},
  {kSmtpSend,    kGarbage,     "RCPT",     151, "SMTP error:"},
};

void PrintTo(const Cell& c, std::ostream* os) {
  *os << kClientNames[c.client] << " x " << kFaultNames[c.fault] << " at \"" << c.step << "\"";
}

struct NotApplicable {
  Client client;
  Fault fault;
  const char* why;
};
const NotApplicable kNotApplicable[] = {
  {kFtpStore, kDiskFull, "a store only reads the local file"},
  {kFtpStore, kFullFs, "a store only reads the local file"},
  {kSmtpSend, kFullFs, "sending writes no local file"},
  {kSmtpSend, kDiskFull, "sending writes no local file"},
  {kSmtpSend, kNotWritable, "sending writes no local file"},
};
// clang-format on

constexpr const char* kUser = "u";
constexpr const char* kPass = "p";
constexpr const char* kOriginal = "ORIGINAL CONTENT, must survive every failure\n";
constexpr const char* kOldMail = "EXISTING MAIL\r\n";
const std::string kMessage = [] {
  std::string m = "From: a@example.test\r\nTo: b@example.test\r\nSubject: hello\r\n\r\nline one\r\n";
  for (int i = 0; i < 600; ++i) m += "body line " + std::to_string(i) + " of a message larger than a page\r\n";
  return m + "line two\r\n";
}();

std::string payload(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// One exchange of a dialogue: what the client sends, the peer's reply, and
// the data that goes with it.
struct Exchange {
  std::string name;
  std::string read;      // the peer's step that takes the client's part ("" for none)
  std::string reply;     // the reply bytes, line end included
  std::string code4, code5;  // the refusals at this step
};

struct Dialogue {
  std::vector<Exchange> exchanges;
  std::string data_after;  // name of the exchange the data follows
  bool judged_smtp_retry = false;
};

const std::string kGetPayload = payload(300 * 1024);
const std::string kStorePayload = payload(200 * 1024);
// Both larger than the small file system of kFullFs.
const std::string kListing = [] {
  std::string l;
  for (int i = 0; i < 400; ++i) l += "-rw-r--r--   1 u  g   1024 Jan 01 12:00 file" + std::to_string(i) + ".txt\r\n";
  return l;
}();

Dialogue dialogue_of(Client c) {
  Dialogue d;
  auto& x = d.exchanges;
  switch (c) {
    case kFtpStore:
    case kFtpRetrieve:
    case kFtpList: {
      x.push_back({"greeting", "", "220 fault peer ready\r\n", "421 busy", "554 no service"});
      x.push_back({"USER", "C: user u*", "331 password please\r\n", "421 busy", "530 no such user"});
      x.push_back({"PASS", "C: pass p*", "230 logged on\r\n", "421 busy", "530 wrong password"});
      x.push_back({"TYPE", "C: type i*", "200 type set\r\n", "421 busy", "504 no type"});
      x.push_back({"PORT", "C: PORT *", "200 PORT ok\r\n", "425 busy", "501 bad PORT"});
      if (c == kFtpStore)
        x.push_back({"STOR", "C: STOR in.bin*", "150 send it\r\n", "450 busy", "553 not allowed"});
      else if (c == kFtpRetrieve)
        x.push_back({"RETR", "C: RETR file.bin*", "150 here it comes\r\n", "450 busy", "550 no such file"});
      else
        x.push_back({"LIST", "C: LIST pub*", "150 listing\r\n", "450 busy", "550 no such dir"});
      d.data_after = x.back().name;
      x.push_back({"complete", "", "226 done\r\n", "451 local error", c == kFtpStore ? "552 quota" : "551 aborted"});
      break;
    }
    case kHttpGet:
      x.push_back({"response", "Q:",
                   "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kGetPayload.size()) + "\r\n\r\n",
                   "HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found",
                   "HTTP/1.0 503 Unavailable\r\nContent-Length: 4\r\n\r\nbusy"});
      d.data_after = "response";
      break;
    case kPop3Retrieve:
      x.push_back({"greeting", "", "+OK fault peer ready\r\n", "-ERR [IN-USE] busy", "-ERR go away"});
      x.push_back({"USER", "C: user u*", "+OK\r\n", "-ERR [IN-USE] busy", "-ERR no user"});
      x.push_back({"PASS", "C: pass p*", "+OK logged on\r\n", "-ERR [IN-USE] busy", "-ERR wrong"});
      x.push_back({"STAT", "C: stat*", "+OK 1 " + std::to_string(kMessage.size()) + "\r\n",
                   "-ERR [IN-USE] busy", "-ERR no stat"});
      x.push_back({"RETR", "C: RETR 1*", "+OK " + std::to_string(kMessage.size()) + " octets\r\n",
                   "-ERR [IN-USE] busy", "-ERR no such message"});
      d.data_after = "RETR";
      x.push_back({"DELE", "C: dele 1*", "+OK deleted\r\n", "-ERR [IN-USE] busy", "-ERR cannot"});
      x.push_back({"QUIT", "C: quit*", "+OK bye\r\n", "-ERR [IN-USE] busy", "-ERR odd"});
      break;
    case kSmtpSend:
      x.push_back({"greeting", "", "220 fault peer ESMTP\r\n", "421 busy", "554 no service"});
      x.push_back({"HELO", "C: HELO *", "250 hello\r\n", "451 busy", "501 bad HELO"});
      x.push_back({"MAIL", "C: MAIL FROM:<a@example.test>*", "250 sender ok\r\n", "451 busy", "550 sender refused"});
      x.push_back({"RCPT", "C: RCPT TO:<b@example.test>*", "250 recipient ok\r\n", "451 busy", "550 no such user"});
      x.push_back({"DATA", "C: DATA*", "354 go ahead\r\n", "451 busy", "554 no data"});
      d.data_after = "DATA";
      x.push_back({"text", "M:", "250 queued\r\n", "451 busy", "554 rejected"});
      x.push_back({"QUIT", "C: quit*", "221 bye\r\n", "421 busy", "500 odd"});
      d.judged_smtp_retry = true;
      break;
    default:
      break;
  }
  return d;
}

// Bytes sent on the control connection: replies in small pieces, so split
// lines are met everywhere; bulk data whole.
std::string send(const std::string& bytes) { return send_step(bytes, bytes.size() <= 2048); }

// The data that follows the exchange `data_after` on a good run.
std::string good_data(Client c) {
  switch (c) {
    case kFtpRetrieve:
    case kFtpList:
      return "D> connect\nD< " + escaped(c == kFtpRetrieve ? kGetPayload : kListing) + "\nD: close\n";
    case kFtpStore:
      return "D> connect\nD: recv\nD: close\n";
    case kHttpGet:
      return send(kGetPayload) + "X: close\n";
    case kPop3Retrieve:
      return send(kMessage + ".\r\n");
    default:
      return "";
  }
}

// The data cut off in the middle: stalled (the peer goes quiet with the
// connection open) or closed.
std::string broken_data(Client c, bool stall) {
  const std::string aborted = "D: close\n" + send("426 connection closed; transfer aborted\r\n") + "H:\n";
  switch (c) {
    case kFtpRetrieve:
    case kFtpList: {
      const std::string& all = c == kFtpRetrieve ? kGetPayload : kListing;
      return "D> connect\nD< " + escaped(all.substr(0, all.size() / 2)) + "\n" + (stall ? "H:\n" : aborted);
    }
    case kFtpStore:
      // Stalled, it never reads: the client's sends fill up.
      return "D> connect\n" + (stall ? "H:\n" : aborted);
    case kHttpGet:
      return send(kGetPayload.substr(0, kGetPayload.size() / 2)) + (stall ? "H:\n" : "X: close\n");
    case kPop3Retrieve:
      return send(kMessage.substr(0, kMessage.size() / 2)) + (stall ? "H:\n" : "X: close\n");
    case kSmtpSend:
      // The text is read; then no reply to its "." (stall) or the close.
      return stall ? "M:\nH:\n" : "C: From: *\nX: close\n";
    default:
      return "";
  }
}

bool succeeds(const Cell& cell) {
  return cell.client == kPop3Retrieve ? cell.exit == 1 : cell.exit == 0;
}

std::string line_of(const std::string& code) { return code + "\r\n"; }

// The steps at the exchange the fault hits; false when the script ends
// there.
bool fault_at(const Cell& cell, const Dialogue& d, const Exchange& x, std::string& s) {
  switch (cell.fault) {
    case kSilent:
      s += "H:\n";
      return false;
    case kReply4xx:
    case kReply5xx: {
      const std::string& code = cell.fault == kReply4xx ? x.code4 : x.code5;
      const bool http = cell.client == kHttpGet;
      s += send(http ? code : line_of(code));
      if (http) {
        s += "X: close\n";
        return false;
      }
      // SMTP sends a command again on a 4xx, three times in all.
      if (d.judged_smtp_retry && cell.fault == kReply4xx && x.read.rfind("C: ", 0) == 0 && x.name != "QUIT")
        for (int i = 0; i < 2; ++i) s += x.read + "\n" + send(line_of(code));
      if (!succeeds(cell)) {
        // Refused: the client ends its own way (quit, or just closing).
        s += "H:\n";
        return false;
      }
      return true;  // not judged: the dialogue goes on
    }
    case kLongLine: {
      std::string r = x.reply;
      if (cell.client == kHttpGet)
        r.insert(r.find("\r\n") + 2, "X-Padding: " + std::string(5000, 'x') + "\r\n");
      else
        r.insert(r.size() - 2, " " + std::string(5000, 'x'));
      s += send(r);
      return true;
    }
    case kNoLfClose:
      s += send(x.reply.substr(0, x.reply.find("\r\n") / 2 + 1)) + "X: close\n";
      return false;
    case kGarbage:
      s += send(std::string("\x01\x02\xfe\xff\x7f garbage \x1b[2J") + "\r\n");
      s += cell.client == kHttpGet ? send(std::string("\x80\x81 more", 7)) + "X: close\n" : "H:\n";
      return false;
    default:
      return true;
  }
}

// The peer's script for one cell. Whatever comes after the last step is
// kept, never judged, until the client closes.
std::string script_for(const Cell& cell) {
  const Dialogue d = dialogue_of(cell.client);
  std::string s;
  const bool data_fault = cell.fault == kStallData || cell.fault == kCloseData;
  for (const Exchange& x : d.exchanges) {
    if (!x.read.empty()) s += x.read + "\n";
    if (x.name != cell.step || data_fault) {
      s += send(x.reply);
    } else if (!fault_at(cell, d, x, s)) {
      return s;
    }
    if (x.name == d.data_after) {
      if (data_fault) return s + broken_data(cell.client, cell.fault == kStallData);
      s += good_data(cell.client);
      if (cell.client == kHttpGet) return s;
    }
  }
  return s + "H:\n";
}

bool is_retrieval(Client c) { return c == kFtpRetrieve || c == kFtpList || c == kHttpGet || c == kPop3Retrieve; }

// Time scales: every network wait of the product runs at this fraction.
double scale_for(Client c) { return c == kSmtpSend ? 0.004 : 0.01; }

class FaultMatrix : public ::testing::TestWithParam<Cell> {};

TEST_P(FaultMatrix, Cell) {
  const Cell& cell = GetParam();
  ScratchDir dir;
  const std::string program = dir.install_program(true);

  int port = 0;
  std::unique_ptr<Peer> peer;
  if (cell.fault == kRefused) {
    port = test::refused_port();
  } else {
    // Clients that try again meet the same fault again.
    peer = std::make_unique<Peer>(script_for(cell), PeerOptions{.stall_limit_ms = 15000, .repeat = true});
    port = peer->port();
  }
  const std::string p = std::to_string(port);

  // A file system of 16 KiB for kFullFs: the existing file fits, the new
  // data does not. It needs the right to mount; without it the cell is
  // skipped (kDiskFull covers the device case everywhere).
  struct Unmount {
    std::string path;
    ~Unmount() {
      if (!path.empty()) ::umount2(path.c_str(), MNT_DETACH);
    }
  } small_fs;
  if (cell.fault == kFullFs) {
    fs::create_directory(dir.file("small"));
    if (::mount("tmpfs", dir.file("small").c_str(), "tmpfs", 0, "size=16k") != 0)
      GTEST_SKIP() << "cannot mount a small tmpfs here";
    small_fs.path = dir.file("small");
  }

  // The local target: an existing file that a failure must leave alone.
  std::string target = cell.client == kPop3Retrieve ? "mail.txt" : "out.bin";
  if (cell.fault == kDiskFull) target = "/dev/full";
  if (cell.fault == kFullFs) target = "small/" + target;
  if (cell.fault == kNotWritable) target = cell.client == kFtpStore ? "missing/in.bin" : "missing/out.bin";
  const std::string original = cell.client == kPop3Retrieve ? kOldMail : kOriginal;
  if (is_retrieval(cell.client) && target[0] != '/' && target.rfind("missing/", 0) != 0)
    dir.write(target, original);
  if (cell.client == kFtpStore) {
    // Large enough that a peer that stops reading stalls the sender.
    dir.write("in.bin", cell.fault == kStallData ? payload(32 << 20) : kStorePayload);
  }

  std::vector<std::string> args = {"--time-scale=" + std::to_string(scale_for(cell.client))};
  const std::string host = "host(127.0.0.1)";
  switch (cell.client) {
    case kFtpStore:
      args.insert(args.end(), {"ftp", "send", host, "port(" + p + ")", "userid(u)", "password(p)",
                               "localfile(" + (cell.fault == kNotWritable ? target : std::string("in.bin")) + ")",
                               "hostfile(in.bin)"});
      break;
    case kFtpRetrieve:
      args.insert(args.end(), {"ftp", "get", host, "port(" + p + ")", "userid(u)", "password(p)",
                               "hostfile(file.bin)", "localfile(" + target + ")"});
      break;
    case kFtpList:
      args.insert(args.end(), {"ftp", "list", host, "port(" + p + ")", "userid(u)", "password(p)",
                               "hostfile(pub)", "localfile(" + target + ")"});
      break;
    case kHttpGet:
      args.insert(args.end(), {"http", "get", "hostfile(http://127.0.0.1:" + p + "/file.bin)",
                               "localfile(" + target + ")"});
      break;
    case kPop3Retrieve:
      args.insert(args.end(), {"email", "retrieve", host, "port(" + p + ")", "userid(u)", "password(p)",
                               "localfile(" + target + ")", "delete(y)", "separator(----)"});
      break;
    case kSmtpSend:
      args.insert(args.end(), {"email", "send", "smtpserver(127.0.0.1)", "port(" + p + ")",
                               "from(a@example.test)", "to(b@example.test)", "subject(hello)",
                               "notetext(line one)"});
      break;
    default:
      break;
  }
  RunOptions options;
  options.cwd = dir.path();
  options.limit_ms = 30000;
  RunResult r = run_program(program, args, options);
  if (peer) peer->finish();

  if (r.out.find("is not available in this build") != std::string::npos)
    GTEST_SKIP() << kClientNames[cell.client] << " is not in this build";
  SCOPED_TRACE("stdout: " + r.out + "\nstderr: " + r.err);
  ASSERT_FALSE(r.timed_out) << "the run outlived every limit";
  EXPECT_EQ(r.exit_code, cell.exit);
  if (*cell.message) {
    EXPECT_NE(r.out.find(cell.message), std::string::npos) << "message: " << cell.message;
  }
  // Server text reaches the terminal only with its control characters
  // defused (the garbage holds an ESC sequence).
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "an escape sequence reached standard output";
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "an escape sequence reached standard error";

  // A run that succeeds must have spoken the whole dialogue as scripted; a
  // failing one may stop anywhere after its fault.
  if (peer && succeeds(cell)) {
    for (const std::string& m : peer->errors()) ADD_FAILURE() << "dialogue: " << m;
  }

  // The local side.
  if (cell.fault == kDiskFull) {
    struct stat st {};
    ASSERT_EQ(::stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/full must stay a device";
  }
  if (is_retrieval(cell.client) && target[0] != '/' && target.rfind("missing/", 0) != 0) {
    const std::string now = dir.read(target);
    // A refused DELE, or a QUIT that does not confirm it, comes after the
    // message was stored.
    const bool stored = succeeds(cell) || (cell.client == kPop3Retrieve && (std::string(cell.step) == "DELE" ||
                                                                           std::string(cell.step) == "QUIT"));
    if (!stored) {
      EXPECT_EQ(now, original) << "a failure must leave the existing file alone";
    } else if (cell.client == kFtpRetrieve || cell.client == kHttpGet) {
      EXPECT_TRUE(now == kGetPayload) << "the retrieved file is the server's, byte for byte";
    } else if (cell.client == kFtpList) {
      EXPECT_EQ(now, kListing);
    } else {
      EXPECT_EQ(now.rfind(original, 0), 0u) << "the mail file only grows";
      EXPECT_NE(now.find("line two\r\n"), std::string::npos) << "the message is stored whole";
    }
  }
  // Nothing else appears beside the target: no partial or work file.
  std::set<std::string> allowed = {"brimlet", "brimlet.ini", "in.bin", "out.bin", "mail.txt", "small"};
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    EXPECT_TRUE(allowed.count(e.path().filename().string())) << "left behind: " << e.path();

  if (cell.client == kPop3Retrieve && peer) {
    // A message is deleted only once it is in the mail file.
    bool deleted = false;
    for (const std::string& l : peer->received())
      if (l.rfind("dele", 0) == 0) deleted = true;
    const bool stored = target.find("mail.txt") != std::string::npos && target[0] != '/' &&
                        dir.read(target).find("line two\r\n") != std::string::npos;
    if (deleted) {
      EXPECT_TRUE(stored) << "a message was deleted that was not stored";
    }
  }
  if (cell.client == kSmtpSend && peer && cell.exit >= 150 && cell.exit <= 152) {
    // Every line, message text included.
    for (const std::string& l : peer->raw())
      EXPECT_NE(l.rfind("Subject:", 0), 0u) << "no text goes out after a refusal";
  }
}

std::string cell_name(const ::testing::TestParamInfo<Cell>& info) {
  std::string step;
  for (char c : std::string(info.param.step))
    if (std::isalnum(static_cast<unsigned char>(c))) step += c;
  return std::string(kClientNames[info.param.client]) + "_" + kFaultNames[info.param.fault] +
         (step.empty() ? "" : "_" + step);
}

INSTANTIATE_TEST_SUITE_P(Matrix, FaultMatrix, ::testing::ValuesIn(kCells), cell_name);

TEST(FaultMatrixTable, EveryPairIsCovered) {
  std::map<std::pair<int, int>, int> seen;
  for (const Cell& c : kCells) ++seen[{c.client, c.fault}];
  for (const NotApplicable& n : kNotApplicable) {
    EXPECT_EQ(seen.count({n.client, n.fault}), 0u) << "both a cell and not applicable";
    seen[{n.client, n.fault}] = -1;
  }
  for (int c = 0; c < kClientCount; ++c)
    for (int f = 0; f < kFaultCount; ++f)
      EXPECT_TRUE(seen.count({c, f})) << "missing cell: " << kClientNames[c] << " x " << kFaultNames[f];
  // Every refusal at every step of every dialogue.
  for (int c = 0; c < kClientCount; ++c)
    for (const Exchange& x : dialogue_of(static_cast<Client>(c)).exchanges)
      for (Fault f : {kReply4xx, kReply5xx}) {
        bool found = false;
        for (const Cell& cell : kCells)
          if (cell.client == c && cell.fault == f && x.name == cell.step) found = true;
        EXPECT_TRUE(found) << "missing cell: " << kClientNames[c] << " x " << kFaultNames[f] << " at " << x.name;
      }
}

}  // namespace
}  // namespace brimlet::test
