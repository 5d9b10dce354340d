#pragma once
// What one FTP run holds beside the record: the control connection, and the
// block and the pipe every data transfer moves its bytes through (reused, so
// many small files cost no fresh buffers).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/connection.h"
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
  std::vector<char> block;
  SplicePipe pipe;  // retrievals into files, on plain data connections
  bool epsv_refused = false;  // then passive mode asks with PASV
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
