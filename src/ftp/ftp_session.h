#pragma once
// What one FTP run holds beside the record: the control connection, and the
// block and the pipe every data transfer moves its bytes through (reused, so
// many small files cost no fresh buffers).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_record.h"
#include "net/connection.h"
#include "net/socks.h"
#include "net/tls.h"
#include "support/messages.h"

namespace brimlet {

// What the server said it offers in its answer to FEAT (RFC 2389), asked
// once per session, when something first needs to know.
struct FtpFeatures {
  bool asked = false;
  bool mlst = false;        // MLST and MLSD (RFC 3659)
  bool size = false;        // SIZE
  bool mdtm = false;        // MDTM
  bool mfmt = false;        // MFMT: a host file's time set
  bool site_utime = false;  // SITE UTIME, where MFMT is not offered
  bool rest_stream = false; // REST in stream mode
};

struct FtpSession {
  // Where the session's messages go: the run's reporter, or within a
  // control-file record the record's (see ReportAbout).
  Reporter report{"quiet"};
  // Set when the run speaks TLS; it outlives the connections it secures and
  // keeps the control connection's newest session for the data connections.
  std::unique_ptr<TlsClient> tls;
  std::string tls_host;  // the name certificates are checked against
  Connection control;
  // Where the control connection goes (the server or the FTP proxy) and,
  // when it goes through SOCKS, the proxy the data connections take too.
  std::string data_host;
  SocksProxy socks;
  std::vector<char> block;
  SplicePipe pipe;  // retrievals into files, on plain data connections
  // The record as the logon had it, so further sessions of the run (PARALLEL)
  // log on and change directory the same way.
  std::shared_ptr<const CommandRecord> logon;
  int type_sent = -1;         // the ascii_mode of the last TYPE the server accepted, -1 before
  bool epsv_refused = false;  // then passive mode asks with PASV
  // The server reads each command only once the one before is answered,
  // so a command may go out before that answer (its greeting names a
  // server known to: vsftpd). Passive transfers then send the
  // next EPSV with RETR or STOR, and a small upload's bytes go without
  // waiting for the opening reply.
  bool pipelining = false;
  bool epsv_pending = false;  // an EPSV went out whose reply is still to be read
  bool logged_on = false;     // the server accepted the password
  bool control_lost = false;  // a reply did not come: the connection is not to be trusted
  // A listing that may be refused (a wildcard path): a 5xx reply to the
  // command is kept here instead of being reported.
  bool quiet_refusal = false;
  std::string refusal;
  FtpFeatures features;
};

// Within a control-file record, the failures of one step name what the step
// is about (the file of a transfer) while it lasts; outside a record it
// changes nothing.
class ReportAbout {
 public:
  ReportAbout(FtpSession& session, std::string_view subject) : session_(session), saved_(session.report) {
    session.report = saved_.about(subject);
  }
  ~ReportAbout() { session_.report = saved_; }
  ReportAbout(const ReportAbout&) = delete;
  ReportAbout& operator=(const ReportAbout&) = delete;

 private:
  FtpSession& session_;
  Reporter saved_;
};

}  // namespace brimlet
