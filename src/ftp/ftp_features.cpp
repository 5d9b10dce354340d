/*
 * Learns what the server offers from its FEAT reply and uses that to read or set a host file's
 * facts. The answer is kept in the session, and the other functions here ask for it first, so FEAT
 * goes out when something first needs it. Facts come from MLST where it is offered, otherwise from
 * SIZE and MDTM. Setting a time prefers MFMT and turns to SITE UTIME where MFMT is not offered.
 */
#include <string>

#include "ftp/ftp_client.h"
#include "ftp/listing.h"
#include "net/dialogue.h"
#include "net/limits.h"
#include "support/messages.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {

// One feature line of a FEAT reply, " NAME args" (its leading blank gone).
void take_feature(FtpFeatures& f, std::string line) {
  trim_text(line);
  // A feature without arguments has no blank: find gives npos and substr then takes the whole
  // line.
  std::string name = line.substr(0, line.find(' '));
  to_upper_ascii(name);
  if (name == "MLST") f.mlst = true;
  if (name == "SIZE") f.size = true;
  if (name == "MDTM") f.mdtm = true;
  if (name == "MFMT") f.mfmt = true;
  if (name == "REST") {
    // "REST STREAM" leaves "STREAM". A bare "REST" has four characters, where substr(5) would
    // throw, hence the length test.
    std::string rest = line.size() > 4 ? line.substr(5) : std::string();
    to_upper_ascii(rest);
    f.rest_stream = rest.find("STREAM") != std::string::npos;
  }
  if (name == "SITE" || name == "UTIME") {
    std::string rest = line;
    to_upper_ascii(rest);
    // Kept once true, so a later SITE line that does not name UTIME cannot clear it.
    f.site_utime = f.site_utime || rest.find("UTIME") != std::string::npos;
  }
}

}  // namespace

const FtpFeatures& ftp_features(FtpSession& session, const CommandRecord& record) {
  FtpFeatures& f = session.features;
  // With the control connection closed, asked stays false, so a later call on an open one still
  // sends FEAT.
  if (f.asked || !session.control.is_open()) return f;
  // Set before the exchange: a refusal or a missing reply is not asked for again in this session.
  f.asked = true;
  // An EPSV sent ahead must not have its reply taken for FEAT's.
  settle_pending_epsv(session);
  Dialogue d = ftp_dialogue(session);
  d.send("FEAT", wait_ms(Wait::ftp_reply));
  const Reply reply = d.expect(ReplyLimits::each(wait_ms(Wait::ftp_reply)));
  if (!reply.whole()) {
    session.control_lost = true;
    if (reply.status == ReplyStatus::too_long) session.control.close();
    write_error(session.report, "Host did not respond after issuing the FTP command to FTP server: FEAT");
    return f;
  }
  (void)record;
  // A refusal (500, 502) offers nothing beyond the basic commands.
  if (reply.code != 211) return f;
  // The first and last lines frame the list: of four lines, 1 and 2 are read. Writing i + 1 <
  // size() also keeps an empty reply from wrapping the unsigned size.
  for (std::size_t i = 1; i + 1 < reply.lines.size(); ++i) take_feature(f, reply.lines[i]);
  return f;
}

// Returns true when the server gave a fact. Where MLST is offered its answer is final: a refusal
// does not lead on to SIZE and MDTM.
bool ftp_host_facts(FtpSession& session, const CommandRecord& record, const std::string& path, HostFacts& facts) {
  facts = HostFacts{};
  const FtpFeatures& f = ftp_features(session, record);
  std::string reply;
  if (f.mlst) {
    const std::string command = "MLST " + path;
    if (!command_sendable(session.report, command)) return false;
    settle_pending_epsv(session);
    Dialogue d = ftp_dialogue(session);
    d.send(command, wait_ms(Wait::ftp_reply));
    const Reply r = d.expect(ReplyLimits::each(wait_ms(Wait::ftp_reply)));
    if (!r.whole()) {
      session.control_lost = true;
      if (r.status == ReplyStatus::too_long) session.control.close();
      return false;
    }
    if (r.code == 250) {
      // "250-Listing path", " facts; path", "250 End".
      for (std::size_t i = 1; i + 1 < r.lines.size(); ++i) {
        std::string line = r.lines[i];
        // " type=file;size=5; /pub/a" loses its leading blank, and the next blank, at index 17,
        // ends the facts.
        if (!line.empty() && line[0] == ' ') line.erase(0, 1);
        // The name may carry the whole path: only the facts matter here.
        const std::size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        ListedEntry e;
        // The parser expects a name after the facts, so "x" takes the place of the path:
        // "type=file;size=5; x".
        if (!parse_mlsd_line(line.substr(0, blank) + " x", e)) continue;
        facts.exists = true;
        facts.is_file = e.kind == ListedEntry::Kind::file;
        facts.size = e.size;
        facts.modify = e.modify;
        return true;
      }
    }
    return false;
  }
  bool any = false;
  if (f.size) {
    if (ftp_command(session, record, reply, "SIZE " + path) != kReplied) return false;
    if (reply_is(reply, "213")) {
      std::string value = trimmed(std::string_view(reply).substr(3));
      // At most 18 digits keeps the value below 10^18, within a signed 64-bit integer; a longer or
      // non-numeric answer is ignored.
      if (!value.empty() && value.size() <= 18 && value.find_first_not_of("0123456789") == std::string::npos) {
        facts.size = decimal_value(value);
        any = true;
      }
    }
  }
  if (f.mdtm) {
    if (ftp_command(session, record, reply, "MDTM " + path) != kReplied) return any;
    if (reply_is(reply, "213")) {
      facts.modify = utc_fact_time(trimmed(std::string_view(reply).substr(3)));
      // A time that cannot be read is negative and proves nothing, but a size found before still
      // counts.
      any = any || facts.modify >= 0;
    }
  }
  // Neither SIZE nor MDTM tells a file's type, so an answer to either is taken to mean a plain
  // file.
  facts.exists = any;
  facts.is_file = any;
  return any;
}

// Prefers MDTM, which asks for just the time; -1 means no time was had.
std::int64_t ftp_host_modify(FtpSession& session, const CommandRecord& record, const std::string& path) {
  const FtpFeatures& f = ftp_features(session, record);
  if (!f.mdtm && !f.mlst) return -1;
  if (f.mdtm) {
    std::string reply;
    if (ftp_command(session, record, reply, "MDTM " + path) != kReplied || !reply_is(reply, "213")) return -1;
    return utc_fact_time(trimmed(std::string_view(reply).substr(3)));
  }
  // Reached when MLST is offered without MDTM, so the facts come from MLST.
  HostFacts facts;
  return ftp_host_facts(session, record, path, facts) ? facts.modify : -1;
}

bool ftp_set_host_time(FtpSession& session, const CommandRecord& record, const std::string& path,
                       std::int64_t seconds) {
  const FtpFeatures& f = ftp_features(session, record);
  const std::string stamp = utc_fact_text(seconds);
  std::string reply;
  if (f.mfmt) {
    if (ftp_command(session, record, reply, "MFMT " + stamp + " " + path) == kReplied && reply_is(reply, "213"))
      return true;
  } else if (f.site_utime) {
    // The five-argument form: access, modification and creation time, UTC.
    if (ftp_command(session, record, reply, "SITE UTIME " + path + " " + stamp + " " + stamp + " " + stamp + " UTC") ==
            kReplied &&
        reply_is(reply, "200"))
      return true;
  } else {
    // No message here: a server that offers neither command is no error, and store_file tries this
    // after each upload that keeps its time.
    return false;
  }
  write_error(session.report, "The host file's time was not set (%s): %s", path.c_str(),
              reply.empty() ? "no reply" : reply.c_str());
  return false;
}

}  // namespace brimlet
